// What the peers of this folder share: loading packages from the repository's node_modules,
// ending with the process that started them, and a temporary folder that does not outlive them.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const {createRequire} = require('module');
const {spawn} = require('child_process');

// require() from the repository's own node_modules, wherever the peer is started from.
const rootRequire = createRequire(path.join(__dirname, '..', '..', 'package.json'));

// Ends this process (status 0) once the process that started it is gone, so that a test killed
// mid-run leaves no peer behind. Checked twice a second; the check keeps nothing alive.
function exitWithParent() {
  const parent = process.ppid;
  setInterval(() => process.ppid !== parent && process.exit(0), 500).unref();
}

// A fresh folder below the system's temporary folder, named <prefix><random>, removed with
// everything in it when this process ends. On exit the removal runs here, after the exit handlers
// registered before this call. A SIGKILL runs no handler, so a detached watcher holds the read
// end of a pipe whose write end only this process has; when this process is gone, in whatever
// way, the pipe ends and the watcher removes the folder and exits.
function temporaryFolder(prefix) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(folder, {recursive: true, force: true}));
  const watcher = spawn(process.execPath, ['-e', `
    process.stdin.resume();
    process.stdin.on('end', () => {
      require('fs').rmSync(${JSON.stringify(folder)}, {recursive: true, force: true});
      process.exit(0);
    });`], {stdio: ['pipe', 'ignore', 'ignore'], detached: true});
  watcher.unref();
  return folder;
}

module.exports = {rootRequire, exitWithParent, temporaryFolder};
