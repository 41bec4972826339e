#!/usr/bin/env python3
"""Generates the firmware's tables of services, hooks, applications and
commands from applications/applications.tsv."""
import sys


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def application_row(row):
    return (f".app = {row['entry']}, .name = {c_string(row['name'])}, .appid = {c_string(row['appid'])}, "
            f".stack_size = {row['stack']}, .flags = DovraInternalApplicationFlagDefault")


# How each kind of entry looks in C: its signature and the body of its placeholder ("{}" stands for the
# entry's name), and its row in the table.
APPLICATION = {
    "signature": "int32_t {}(void* context)",
    "stub": "(void){}_records; return dovra_stub_application(context);",
    "row": application_row,
}
SERVICE = dict(APPLICATION, stub="return dovra_stub_service({}_records, context);")
HOOK = {
    "signature": "void {}(void)",
    "stub": "dovra_stub_hook({}_records);",
    "row": lambda row: f".callback = {row['entry']}, .stack_size = {row['stack']}",
}
COMMAND = {
    "signature": "void {}(void* pipe, TaviString* args, void* context)",
    "stub": "(void){}_records; dovra_stub_command(pipe, args, context);",
    "row": lambda row: f".callback = {row['entry']}, .name = {c_string(row['name'])}, .stack_size = {row['stack']}, .flags = 0",
}

TABLES = {
    "services": ("DOVRA_SERVICES", "DovraInternalApplication", SERVICE),
    "apps": ("DOVRA_APPS", "DovraInternalApplication", APPLICATION),
    "system_apps": ("DOVRA_SYSTEM_APPS", "DovraInternalApplication", APPLICATION),
    "settings_apps": ("DOVRA_SETTINGS_APPS", "DovraInternalApplication", APPLICATION),
    "debug_apps": ("DOVRA_DEBUG_APPS", "DovraInternalApplication", APPLICATION),
    "hooks": ("DOVRA_ON_SYSTEM_START", "DovraInternalOnStartHook", HOOK),
    "commands": ("DOVRA_CLI_COMMANDS", "DovraInternalCommandApplication", COMMAND),
}


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 7:
                sys.exit(f"{path}:{number}: expected 7 tab-separated fields, got {len(fields)}")
            table, entry, name, appid, stack, library, records = fields
            if table not in TABLES:
                sys.exit(f"{path}:{number}: unknown table {table}")
            if int(stack) % 4 != 0:
                sys.exit(f"{path}:{number}: stack size must be a multiple of 4")
            rows.append(dict(table=table, entry=entry, name=name, appid=appid, stack=int(stack),
                             library=library, records=[] if records == "-" else records.split(",")))
    return rows


def kind_of(row):
    return TABLES[row["table"]][2]


def main():
    source, output = sys.argv[1], sys.argv[2]
    rows = read_rows(source)
    out = ["// Generated from applications/applications.tsv; do not edit.",
           '#include "tavi/dovra.h"',
           '#include "tavi/dovra_stub.h"',
           "",
           'extern "C" {']
    for row in rows:
        out.append(kind_of(row)["signature"].format(row["entry"]) + ";")
    out.append("}")
    out.append("")
    # Placeholders for parts of the system that are not built yet.
    for row in rows:
        if row["library"] != "stub":
            continue
        entry = row["entry"]
        records = ", ".join(c_string(r) for r in row["records"])
        out.append(f"static const char* const {entry}_records[] = {{{records}{', ' if records else ''}nullptr}};")
        kind = kind_of(row)
        out.append(f'extern "C" {kind["signature"].format(entry)} {{ {kind["stub"].format(entry)} }}')
    out.append("")
    for table, (symbol, row_type, kind) in TABLES.items():
        members = [r for r in rows if r["table"] == table]
        out.append(f"const {row_type} {symbol}[] = {{")
        for r in members:
            out.append(f"    {{{kind['row'](r)}}},")
        out.append("};")
        out.append(f"const size_t {symbol}_COUNT = {len(members)};")
        out.append("")
    out.append('const char* const DOVRA_AUTORUN_APP_NAME = "";')
    text = "\n".join(out) + "\n"
    try:
        with open(output, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(output, "w", encoding="utf-8") as target:
        target.write(text)


if __name__ == "__main__":
    main()
