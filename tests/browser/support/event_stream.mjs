// A stand-in for vestrel's event stream and status (GET /api/events, GET /api/status) for the
// tests of how the page reads them: a test sends the events it wants, with the exact numbers
// and times it wants, and drops the stream when it likes. The page's requests for the two paths
// are routed here (page.route); every other request goes to vestrel as usual. Listens on
// 127.0.0.1 and a port the system picks.
import http from 'node:http';

export class EventStreamStandin {
  constructor(status) {
    this.status = status;
    this.streams = new Set();
    this.connections = 0;
    this.server = http.createServer((req, res) => {
      if (req.url === '/status') {
        res.writeHead(200, {'Content-Type': 'application/json'});
        res.end(JSON.stringify(this.status));
        return;
      }
      this.connections++;
      // A short retry, so that a dropped stream comes back within the test.
      res.writeHead(200, {'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store'});
      res.write('retry: 300\n\n');
      this.streams.add(res);
      req.on('close', () => this.streams.delete(res));
    });
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return this;
  }

  // Sends the page's requests for the stream and the status here.
  async route(page) {
    const base = `http://127.0.0.1:${this.server.address().port}`;
    await page.route('**/api/events', (route) => route.continue({url: `${base}/events`}));
    await page.route('**/api/status', (route) => route.continue({url: `${base}/status`}));
  }

  send(event, data) {
    for (const stream of this.streams) stream.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  }

  // Closes every stream, as a server that went away.
  drop() {
    for (const stream of this.streams) stream.destroy();
    this.streams.clear();
  }

  async stop() {
    this.drop();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
