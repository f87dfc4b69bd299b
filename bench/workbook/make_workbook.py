#!/usr/bin/env python3
"""Writes a schedule-like workbook for the workbook benchmark, the way office suites save one:
shared strings (Cyrillic among them), a style sheet with date and time formats, deflated parts.

    make_workbook.py OUT.xlsx ROWS

Columns: STATE (boolean), DATE (date-styled serial), TIME (time-styled fraction), SPORT, LEAGUE,
TEAM A, TEAM B, CHANEL (repeated shared strings), ROUND (integer), ODDS (fraction), LINK (a
shared string per row) and NOTE (inline rich text on some rows, empty on others).
Only the standard library is needed; the output is the same for the same arguments.
"""
import random
import sys
import zipfile
from xml.sax.saxutils import escape

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"

SPORTS = ["Футбол", "Хоккей", "Basketball", "Volleyball", "Теннис", "Handball"]
LEAGUES = ["Премьер-лига", "КХЛ", "NBA", "Лига чемпионов", "ATP 500", "Суперлига", "Serie A", "Bundesliga"]
TEAMS = ["Спартак Москва", "ЦСКА", "Зенит Санкт-Петербург", "Локомотив", "Ак Барс Казань", "СКА",
         "Динамо Москва", "Краснодар", "Ростов", "Авангард Омск", "Real Madrid", "FC Barcelona",
         "Juventus", "Bayern München", "Los Angeles Lakers", "Boston Celtics", "Металлург Магнитогорск",
         "Трактор Челябинск", "Салават Юлаев", "Северсталь", "Торпедо", "Сибирь", "Амур", "Нефтехимик"]
CHANNELS = ["Матч ТВ", "Матч! Премьер", "KHL TV", "Первый канал", "Okko Спорт", "Start"]
HEADERS = ["STATE", "DATE", "TIME", "SPORT", "LEAGUE", "TEAM A", "TEAM B", "CHANEL", "ROUND", "ODDS", "LINK",
           "NOTE"]


class SharedStrings:
    def __init__(self):
        self.index = {}
        self.items = []
        self.count = 0

    def ref(self, text):
        self.count += 1
        if text not in self.index:
            self.index[text] = len(self.items)
            self.items.append(text)
        return self.index[text]

    def xml(self):
        body = "".join(f'<si><t xml:space="preserve">{escape(s)}</t></si>' for s in self.items)
        return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                f'<sst xmlns="{MAIN}" count="{self.count}" uniqueCount="{len(self.items)}">{body}</sst>')


def column(i):
    return "ABCDEFGHIJKL"[i]


def sheet_xml(rows, strings, rng):
    out = [f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{MAIN}" xmlns:r="{REL}">'
           f'<dimension ref="A1:L{rows + 1}"/><sheetViews><sheetView workbookViewId="0"/></sheetViews>'
           f'<sheetFormatPr defaultRowHeight="15"/><cols><col min="1" max="12" width="18" customWidth="1"/></cols>'
           f'<sheetData>']
    cells = "".join(f'<c r="{column(i)}1" s="4" t="s"><v>{strings.ref(h)}</v></c>' for i, h in enumerate(HEADERS))
    out.append(f'<row r="1" spans="1:12">{cells}</row>')
    for r in range(2, rows + 2):
        sport = rng.randrange(len(SPORTS))
        a, b = rng.sample(range(len(TEAMS)), 2)
        c = []
        c.append(f'<c r="A{r}" t="b"><v>{1 if rng.random() < 0.3 else 0}</v></c>')
        c.append(f'<c r="B{r}" s="1"><v>{45292 + rng.randrange(730)}</v></c>')
        c.append(f'<c r="C{r}" s="2"><v>{rng.randrange(96) / 96!r}</v></c>')
        c.append(f'<c r="D{r}" t="s"><v>{strings.ref(SPORTS[sport])}</v></c>')
        c.append(f'<c r="E{r}" t="s"><v>{strings.ref(rng.choice(LEAGUES))}</v></c>')
        c.append(f'<c r="F{r}" t="s"><v>{strings.ref(TEAMS[a])}</v></c>')
        c.append(f'<c r="G{r}" t="s"><v>{strings.ref(TEAMS[b])}</v></c>')
        c.append(f'<c r="H{r}" t="s"><v>{strings.ref(rng.choice(CHANNELS))}</v></c>')
        c.append(f'<c r="I{r}" s="3"><v>{rng.randrange(1, 40)}</v></c>')
        c.append(f'<c r="J{r}" s="5"><v>{round(rng.uniform(1.05, 12.0), 2)!r}</v></c>')
        link = f"https://media.example/{SPORTS[sport]}/{r:05d}/{TEAMS[a]}-{TEAMS[b]}.mp4"
        c.append(f'<c r="K{r}" t="s"><v>{strings.ref(link)}</v></c>')
        if r % 3 == 0:
            c.append(f'<c r="L{r}" t="s"><v>{strings.ref(f"Прямая трансляция {r}")}</v></c>')
        out.append(f'<row r="{r}" spans="1:12">{"".join(c)}</row>')
    out.append('</sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" '
               'footer="0.3"/></worksheet>')
    return "".join(out)


STYLES = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<styleSheet xmlns="{MAIN}">'
          '<numFmts count="2"><numFmt numFmtId="164" formatCode="dd\\.mm\\.yyyy"/>'
          '<numFmt numFmtId="165" formatCode="[$-F400]h:mm:ss\\ AM/PM"/></numFmts>'
          '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/>'
          '<name val="Calibri"/></font></fonts>'
          '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/>'
          '</fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
          '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
          '<cellXfs count="6"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
          '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '<xf numFmtId="1" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
          '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>'
          '<xf numFmtId="2" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
          '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>')


def main():
    out, rows = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20240315)
    strings = SharedStrings()
    sheet = sheet_xml(rows, strings, rng)
    parts = {
        "[Content_Types].xml":
            '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
            '<Override PartName="/xl/sharedStrings.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
            '<Override PartName="/xl/styles.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>',
        "_rels/.rels":
            f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG}">'
            f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml":
            f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="{MAIN}" xmlns:r="{REL}">'
            '<workbookPr/><bookViews><workbookView/></bookViews>'
            '<sheets><sheet name="Start" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels":
            f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG}">'
            f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
            f'<Relationship Id="rId2" Type="{REL}/styles" Target="styles.xml"/>'
            f'<Relationship Id="rId3" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": sheet,
        "xl/sharedStrings.xml": strings.xml(),
        "xl/styles.xml": STYLES,
    }
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for name, text in parts.items():
            info = zipfile.ZipInfo(name, date_time=(2024, 3, 15, 12, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("utf-8"))


if __name__ == "__main__":
    main()
