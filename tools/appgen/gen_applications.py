#!/usr/bin/env python3
"""Generates the firmware's tables of services, hooks, applications and
commands from applications/applications.tsv."""
import sys

TABLES = {
    "services": ("DOVRA_SERVICES", "DovraInternalApplication"),
    "apps": ("DOVRA_APPS", "DovraInternalApplication"),
    "system_apps": ("DOVRA_SYSTEM_APPS", "DovraInternalApplication"),
    "settings_apps": ("DOVRA_SETTINGS_APPS", "DovraInternalApplication"),
    "debug_apps": ("DOVRA_DEBUG_APPS", "DovraInternalApplication"),
    "hooks": ("DOVRA_ON_SYSTEM_START", "DovraInternalOnStartHook"),
    "commands": ("DOVRA_CLI_COMMANDS", "DovraInternalCommandApplication"),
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


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    source, output = sys.argv[1], sys.argv[2]
    rows = read_rows(source)
    out = ["// Generated from applications/applications.tsv; do not edit.",
           '#include "tavi/dovra.h"',
           '#include "tavi/dovra_stub.h"',
           "",
           'extern "C" {']
    for row in rows:
        if row["table"] == "hooks":
            out.append(f"void {row['entry']}(void);")
        elif row["table"] == "commands":
            out.append(f"void {row['entry']}(void* pipe, TaviString* args, void* context);")
        else:
            out.append(f"int32_t {row['entry']}(void* context);")
    out.append("}")
    out.append("")
    # Placeholders for parts of the system that are not built yet.
    for row in rows:
        if row["library"] != "stub":
            continue
        records = ", ".join(c_string(r) for r in row["records"])
        array = f"static const char* const {row['entry']}_records[] = {{{records}{', ' if records else ''}nullptr}};"
        out.append(array)
        if row["table"] == "services":
            out.append(f'extern "C" int32_t {row["entry"]}(void* context) {{ return dovra_stub_service({row["entry"]}_records, context); }}')
        elif row["table"] == "hooks":
            out.append(f'extern "C" void {row["entry"]}(void) {{ dovra_stub_hook({row["entry"]}_records); }}')
        elif row["table"] == "commands":
            out.append(f'extern "C" void {row["entry"]}(void* pipe, TaviString* args, void* context) {{ (void){row["entry"]}_records; dovra_stub_command(pipe, args, context); }}')
        else:
            out.append(f'extern "C" int32_t {row["entry"]}(void* context) {{ (void){row["entry"]}_records; return dovra_stub_application(context); }}')
    out.append("")
    for table, (symbol, row_type) in TABLES.items():
        members = [r for r in rows if r["table"] == table]
        out.append(f"const {row_type} {symbol}[] = {{")
        for r in members:
            if table == "hooks":
                out.append(f"    {{.callback = {r['entry']}, .stack_size = {r['stack']}}},")
            elif table == "commands":
                out.append(f"    {{.callback = {r['entry']}, .name = {c_string(r['name'])}, .stack_size = {r['stack']}, .flags = 0}},")
            else:
                out.append(f"    {{.app = {r['entry']}, .name = {c_string(r['name'])}, .appid = {c_string(r['appid'])}, "
                           f".stack_size = {r['stack']}, .flags = DovraInternalApplicationFlagDefault}},")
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
