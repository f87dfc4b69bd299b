#!/usr/bin/python3
"""Writes sample-schedule.xlsx, the schedule the demo's fake NAS exports, and the graphics share
its links point to.

One week of sports broadcasts (Monday 21 to Sunday 27 December 2026) as an operator keeps it in
Synology Office: the reference sheets SPORT, TEAMS and CHANELL, and the schedule sheet Start with a
checkbox column STATE (TRUE once a row's graphics are done), real date cells, times typed as text,
one- and two-team events, logo sizes after the team name ("Name#x#250"), a row whose league was
forgotten, and logo and pack paths in the forms operators paste them.

The links point into the graphics share as every render machine mounts it: "$GRAPHICS_SHARE" in a
file path is replaced by that variable of the worker's environment when the worker fetches the
file, so one schedule serves machines that mount the share in different places. Three rows are
broken on purpose, so that their jobs fail on the worker with its own error text:
  - 23.12 Авангард - Спартак: Спартак's logo was never put on the share;
  - 25.12 the biathlon: its pack is a path on one operator's D: drive;
  - 27.12 the boxing night: Бивол's photo is on a Windows server the render machines do not reach.

  demo/make_sample_schedule.py                   writes demo/sample-schedule.xlsx; commit it
  demo/make_sample_schedule.py --graphics DIR    fills DIR as the share (what the demo and the
                                                 tests give the workers as GRAPHICS_SHARE)

The share holds Templates/double.aep and Templates/single.aep (placeholders: the stand-in aerender
does not read them), a PNG for every logo and a short video for every pack the sheets name on it,
less the file that is missing on purpose. The workbook needs Debian's python3-openpyxl, the packs
Debian's ffmpeg (scripts/setup installs both).
"""
import argparse
import datetime
import io
import pathlib
import shutil
import struct
import subprocess
import zipfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
MONDAY = datetime.date(2026, 12, 21)
SHARE = "$GRAPHICS_SHARE"


def day(offset):
    return MONDAY + datetime.timedelta(days=offset)


def sheet(workbook, name, headers, rows, widths):
    from openpyxl.styles import Font

    ws = workbook.create_sheet(name)
    ws.append(headers)
    for cell in ws[1]:
        cell.font = Font(bold=True)
    for row in rows:
        ws.append(row)
    for letter, width in zip("ABCDEFGHIJ", widths):
        ws.column_dimensions[letter].width = width
    ws.freeze_panes = "A2"
    return ws


SPORTS = [
    ["Хоккей", f"file://{SHARE}/Packs/hockey_pack.mov"],
    ["Баскетбол", f"{SHARE}\\Packs\\basketball_pack.mov"],
    ["Волейбол", f"file://{SHARE}/Packs/volleyball_pack.mov"],
    ["Футбол", f"{SHARE}/Packs/football_pack.mov"],
    # Broken on purpose: a path on one operator's own machine.
    ["Биатлон", "D:\\Graphics\\Packs\\biathlon_pack.mov"],
    ["Бокс", f"file://{SHARE}/Packs/boxing_pack.mov"],
    ["Фигурное катание", f"{SHARE}\\Packs\\figure_skating_pack.mov"],
]

# The same club name appears under several sports, each with its own logo.
TEAMS = [
    ["СКА", "Хоккей", f"file://{SHARE}/Logos/KHL/ska.png"],
    ["ЦСКА", "Хоккей", f"file://{SHARE}/Logos/KHL/cska.png"],
    ["Ак Барс", "Хоккей", f"{SHARE}\\Logos\\KHL\\ak_bars.png"],
    ["Металлург Мг", "Хоккей", f"{SHARE}\\Logos\\KHL\\metallurg_mg.png"],
    ["Авангард", "Хоккей", f"file://{SHARE}/Logos/KHL/avangard.png"],
    ["Динамо Москва", "Хоккей", f"{SHARE}/Logos/KHL/dynamo_msk.png"],
    # Broken on purpose: this file is not on the share (NOT_ON_THE_SHARE).
    ["Спартак", "Хоккей", f"file://{SHARE}/Logos/KHL/spartak.png"],
    ["Локомотив", "Хоккей", f"file://{SHARE}/Logos/KHL/lokomotiv.png"],
    ["ЦСКА", "Баскетбол", f"file://{SHARE}/Logos/VTB/cska.png"],
    ["Зенит", "Баскетбол", f"{SHARE}\\Logos\\VTB\\zenit.png"],
    ["УНИКС", "Баскетбол", f"{SHARE}\\Logos\\VTB\\unics.png"],
    ["Локомотив-Кубань", "Баскетбол", f"file://{SHARE}/Logos/VTB/lokomotiv_kuban.png"],
    ["Зенит-Казань", "Волейбол", f"file://{SHARE}/Logos/Volley/zenit_kazan.png"],
    ["Динамо Москва", "Волейбол", f"{SHARE}/Logos/Volley/dynamo_msk.png"],
    ["Белогорье", "Волейбол", f"file://{SHARE}/Logos/Volley/belogorie.png"],
    ["Кузбасс", "Волейбол", f"file://{SHARE}/Logos/Volley/kuzbass.png"],
    ["Ливерпуль", "Футбол", f"file://{SHARE}/Logos/EPL/liverpool.png"],
    ["Манчестер Сити", "Футбол", f"{SHARE}\\Logos\\EPL\\man_city.png"],
    ["Арсенал", "Футбол", f"file://{SHARE}/Logos/EPL/arsenal.png"],
    ["Челси", "Футбол", f"file://{SHARE}/Logos/EPL/chelsea.png"],
    ["Россия", "Биатлон", f"file://{SHARE}/Flags/russia.png"],
    # Broken on purpose: a Windows server that no render machine reaches.
    ["Дмитрий Бивол", "Бокс", "\\\\MEDIA-SRV\\Graphics\\Photos\\bivol.png"],
    ["Артур Бетербиев", "Бокс", f"file://{SHARE}/Photos/beterbiev.png"],
    # Kept from last season; no row of this week uses it.
    ["Трактор", "Хоккей", "smb://media-nas/Graphics/Logos/KHL/traktor.png"],
]

CHANNELS = [
    ["Матч ТВ", f"file://{SHARE}/Channels/match_tv.png"],
    ["Матч! Премьер", f"{SHARE}\\Channels\\match_premier.png"],
    ["Матч! Арена", f"file://{SHARE}/Channels/match_arena.png"],
    ["КХЛ ТВ", f"file://{SHARE}/Channels/khl_tv.png"],
    ["Старт", f"{SHARE}/Channels/start.png"],
]

# Files the sheets link to on the share that the share does not hold.
NOT_ON_THE_SHARE = {"Logos/KHL/spartak.png"}

# STATE, DATA, TIME, SPORT, LEAGUE, TEAM A, TEAM B, CHANEL, NOTE
SCHEDULE = [
    [True, day(0), "17:00", "Хоккей", "КХЛ", "ЦСКА", "СКА", "КХЛ ТВ", "выдано"],
    [True, day(0), "19:30", "Баскетбол", "Единая лига ВТБ", "Зенит", "УНИКС", "Матч! Арена", "выдано"],
    [False, day(1), "19:00", "Хоккей", "КХЛ", "Ак Барс#x#250", "Металлург Мг#x#230", "Матч ТВ", ""],
    [True, day(1), "19:30", "Волейбол", "Суперлига", "Зенит-Казань", "Белогорье", "Матч! Арена", "выдано"],
    [False, day(2), "16:30", "Волейбол", "Суперлига", "Динамо Москва", "Кузбасс", "Старт", ""],
    [False, day(2), "19:30", "Хоккей", "КХЛ", "Авангард", "Спартак", "КХЛ ТВ", ""],
    [False, day(2), "20:00", "Баскетбол", "Единая лига ВТБ", "ЦСКА", "Локомотив-Кубань", "Матч! Премьер", ""],
    [False, day(3), "12:00", "Фигурное катание", "Чемпионат России", "Женщины. Короткая программа", None,
     "Матч ТВ", "без логотипа"],
    [False, day(3), "19:30", "Хоккей", "", "Динамо Москва", "Локомотив", "Матч ТВ", "уточнить лигу"],
    [False, day(4), "11:45", "Биатлон", "Кубок Содружества", "Россия#1#180", None, "Матч! Арена", ""],
    [False, day(4), "19:00", "Хоккей", "КХЛ", "СКА#x#260", "Ак Барс", "Матч ТВ", ""],
    [False, day(5), "15:30", "Футбол", "Английская Премьер-лига", "Ливерпуль", "Манчестер Сити", "Матч! Премьер",
     "Boxing Day"],
    [False, day(5), "18:00", "Футбол", "Английская Премьер-лига", "Арсенал", "Челси", "Матч! Премьер", ""],
    [False, day(5), "17:00", "Волейбол", "Кубок России.", "Зенит-Казань", "Динамо Москва", "Старт", ""],
    [False, day(6), "14:00", "Без оформления", "Итоги недели", "Студия", None, "Матч ТВ", "без пака"],
    [False, day(6), "21:00", "Бокс", "Вечер бокса", "Дмитрий Бивол#x#300", "Артур Бетербиев#x#300", "Матч ТВ", ""],
    [False, day(6), "19:30", "Хоккей", "КХЛ", "ЦСКА", "Авангард", "КХЛ ТВ", ""],
]


def write_workbook(path):
    import openpyxl

    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    start = sheet(wb, "Start", ["STATE", "DATA", "TIME", "SPORT", "LEAGUE", "TEAM A", "TEAM B", "CHANEL", "NOTE"],
                  [[None if v == "" else v for v in row] for row in SCHEDULE], [9, 12, 8, 18, 26, 30, 26, 16, 16])
    for (cell,) in start.iter_rows(min_row=2, min_col=2, max_col=2):
        cell.number_format = "DD.MM.YYYY"
    sheet(wb, "SPORT", ["SPORT", "LINK"], SPORTS, [18, 60])
    sheet(wb, "TEAMS", ["TEAM", "SPORT", "LINK"], TEAMS, [22, 14, 60])
    sheet(wb, "CHANELL", ["CHANELL", "LINK"], CHANNELS, [16, 60])
    # Fixed times (document properties and archive entries) keep the file the same from one run
    # of this script to the next, so that it only changes in git when its content does.
    stamp = datetime.datetime(2026, 12, 18, 16, 0, 0)
    wb.properties.creator = "Broadcast graphics desk"
    wb.properties.created = wb.properties.modified = stamp
    saved = io.BytesIO()
    wb.save(saved)
    with zipfile.ZipFile(saved) as source, zipfile.ZipFile(path, "w") as target:
        for entry in source.infolist():
            fixed = zipfile.ZipInfo(entry.filename, date_time=stamp.timetuple()[:6])
            fixed.compress_type = zipfile.ZIP_DEFLATED
            fixed.external_attr = 0o100644 << 16  # a regular file, rw-r--r--
            target.writestr(fixed, source.read(entry.filename))


def on_the_share(link):
    """The path below the share that `link` names, or None for a link elsewhere."""
    for prefix in (f"file://{SHARE}", SHARE):
        if link.startswith(prefix):
            return link[len(prefix):].replace("\\", "/").lstrip("/")
    return None


def png(width, height, pixel):
    """An RGBA PNG whose pixel (x, y) is pixel(x, y), a tuple of four bytes."""
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def colour_of(name):
    digest = zlib.crc32(name.encode())
    return (64 + digest % 192, 64 + (digest >> 8) % 192, 64 + (digest >> 16) % 192)


def logo(name):
    """A disc in a colour of the name's own, on a clear background: a team's crest, roughly."""
    r, g, b = colour_of(name)
    size = 96

    def pixel(x, y):
        inside = (x - size / 2 + 0.5) ** 2 + (y - size / 2 + 0.5) ** 2 <= (size / 2 - 2) ** 2
        return (r, g, b, 255) if inside else (0, 0, 0, 0)

    return png(size, size, pixel)


def channel_logo(name):
    """A band in the channel's colour with a white stripe, as a channel's corner bug."""
    r, g, b = colour_of(name)
    return png(120, 40, lambda x, y: (255, 255, 255, 255) if 16 <= y < 24 else (r, g, b, 255))


def write_share(root):
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    (root / "Templates").mkdir(exist_ok=True)
    for template in ("double.aep", "single.aep"):
        (root / "Templates" / template).write_text("A placeholder project: the stand-in aerender does not open it.\n")
    files = {}
    for rows, make in ((TEAMS, lambda row: logo(row[0] + row[1])), (CHANNELS, lambda row: channel_logo(row[0]))):
        for row in rows:
            below = on_the_share(row[-1])
            if below is not None and below not in NOT_ON_THE_SHARE:
                files[below] = make(row)
    for below, data in files.items():
        (root / below).parent.mkdir(parents=True, exist_ok=True)
        (root / below).write_bytes(data)
    # Every pack in one ffmpeg run: one second of a test pattern each.
    packs = [on_the_share(link) for _, link in SPORTS]
    packs = [below for below in packs if below is not None and below not in NOT_ON_THE_SHARE]
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise SystemExit("make_sample_schedule.py: the packs need ffmpeg (Debian's ffmpeg package)")
    command = [ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
               "testsrc2=s=320x180:r=25:d=1"]
    for below in packs:
        (root / below).parent.mkdir(parents=True, exist_ok=True)
        command += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", str(root / below)]
    subprocess.run(command, check=True)


def main():
    parser = argparse.ArgumentParser(description="Writes the demo's sample schedule, or its graphics share.")
    parser.add_argument("--graphics", metavar="DIR", help="fill DIR as the graphics share instead")
    args = parser.parse_args()
    if args.graphics:
        write_share(args.graphics)
    else:
        write_workbook(HERE / "sample-schedule.xlsx")


if __name__ == "__main__":
    main()
