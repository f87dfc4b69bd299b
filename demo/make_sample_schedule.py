#!/usr/bin/python3
"""Writes sample-schedule.xlsx, the schedule the demo's fake NAS exports.

One week of sports broadcasts (Monday 21 to Sunday 27 December 2026) as an operator keeps it in
Synology Office: the reference sheets SPORT, TEAMS and CHANELL, and the schedule sheet Start with a
checkbox column STATE (TRUE once a row's graphics are done), real date cells, times typed as text,
one- and two-team events, logo sizes after the team name ("Name#x#250"), a row whose league was
forgotten, and logo and pack paths in the forms operators paste them (smb://, \\\\server\\share,
D:\\, a NAS volume path, an https address).

It needs Debian's python3-openpyxl (scripts/setup installs it). Run it after changing the week and
commit the .xlsx:  demo/make_sample_schedule.py
"""
import datetime
import io
import pathlib
import zipfile

import openpyxl
from openpyxl.styles import Font

HERE = pathlib.Path(__file__).resolve().parent
MONDAY = datetime.date(2026, 12, 21)


def day(offset):
    return MONDAY + datetime.timedelta(days=offset)


def sheet(workbook, name, headers, rows, widths):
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
    ["Хоккей", "smb://media-nas/Graphics/Packs/hockey_pack.mov"],
    ["Баскетбол", "\\\\MEDIA-SRV\\Graphics\\Packs\\basketball_pack.mov"],
    ["Волейбол", "D:\\Graphics\\Packs\\volleyball_pack.mov"],
    ["Футбол", "smb://media-nas/Graphics/Packs/football_pack.mov"],
    ["Биатлон", "/volume1/Graphics/Packs/biathlon_pack.mov"],
    ["Бокс", "\\\\MEDIA-SRV\\Graphics\\Packs\\boxing_pack.mov"],
    ["Фигурное катание", "D:\\Graphics\\Packs\\figure_skating_pack.mov"],
]

# The same club name appears under several sports, each with its own logo.
TEAMS = [
    ["СКА", "Хоккей", "smb://media-nas/Graphics/Logos/KHL/ska.png"],
    ["ЦСКА", "Хоккей", "smb://media-nas/Graphics/Logos/KHL/cska.png"],
    ["Ак Барс", "Хоккей", "\\\\MEDIA-SRV\\Graphics\\Logos\\KHL\\ak_bars.png"],
    ["Металлург Мг", "Хоккей", "\\\\MEDIA-SRV\\Graphics\\Logos\\KHL\\metallurg_mg.png"],
    ["Авангард", "Хоккей", "D:\\Graphics\\Logos\\KHL\\avangard.png"],
    ["Динамо Москва", "Хоккей", "D:\\Graphics\\Logos\\KHL\\dynamo_msk.png"],
    ["Спартак", "Хоккей", "/volume1/Graphics/Logos/KHL/spartak.png"],
    ["Локомотив", "Хоккей", "smb://media-nas/Graphics/Logos/KHL/lokomotiv.png"],
    ["ЦСКА", "Баскетбол", "smb://media-nas/Graphics/Logos/VTB/cska.png"],
    ["Зенит", "Баскетбол", "\\\\MEDIA-SRV\\Graphics\\Logos\\VTB\\zenit.png"],
    ["УНИКС", "Баскетбол", "D:\\Graphics\\Logos\\VTB\\unics.png"],
    ["Локомотив-Кубань", "Баскетбол", "D:\\Graphics\\Logos\\VTB\\lokomotiv_kuban.png"],
    ["Зенит-Казань", "Волейбол", "\\\\MEDIA-SRV\\Graphics\\Logos\\Volley\\zenit_kazan.png"],
    ["Динамо Москва", "Волейбол", "smb://media-nas/Graphics/Logos/Volley/dynamo_msk.png"],
    ["Белогорье", "Волейбол", "D:\\Graphics\\Logos\\Volley\\belogorie.png"],
    ["Кузбасс", "Волейбол", "https://cdn.example.org/logos/volley/kuzbass.png"],
    ["Ливерпуль", "Футбол", "smb://media-nas/Graphics/Logos/EPL/liverpool.png"],
    ["Манчестер Сити", "Футбол", "\\\\MEDIA-SRV\\Graphics\\Logos\\EPL\\man_city.png"],
    ["Арсенал", "Футбол", "D:\\Graphics\\Logos\\EPL\\arsenal.png"],
    ["Челси", "Футбол", "D:\\Graphics\\Logos\\EPL\\chelsea.png"],
    ["Россия", "Биатлон", "/volume1/Graphics/Flags/russia.png"],
    ["Дмитрий Бивол", "Бокс", "\\\\MEDIA-SRV\\Graphics\\Photos\\bivol.png"],
    ["Артур Бетербиев", "Бокс", "\\\\MEDIA-SRV\\Graphics\\Photos\\beterbiev.png"],
    # Kept from last season; no row of this week uses it.
    ["Трактор", "Хоккей", "smb://media-nas/Graphics/Logos/KHL/traktor.png"],
]

CHANNELS = [
    ["Матч ТВ", "smb://media-nas/Graphics/Channels/match_tv.png"],
    ["Матч! Премьер", "\\\\MEDIA-SRV\\Graphics\\Channels\\match_premier.png"],
    ["Матч! Арена", "D:\\Graphics\\Channels\\match_arena.png"],
    ["КХЛ ТВ", "D:\\Graphics\\Channels\\khl_tv.png"],
    ["Старт", "https://cdn.example.org/channels/start.png"],
]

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


def main():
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
    with zipfile.ZipFile(saved) as source, zipfile.ZipFile(HERE / "sample-schedule.xlsx", "w") as target:
        for entry in source.infolist():
            fixed = zipfile.ZipInfo(entry.filename, date_time=stamp.timetuple()[:6])
            fixed.compress_type = zipfile.ZIP_DEFLATED
            fixed.external_attr = 0o100644 << 16  # a regular file, rw-r--r--
            target.writestr(fixed, source.read(entry.filename))


if __name__ == "__main__":
    main()
