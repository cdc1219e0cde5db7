#!/usr/bin/env python3
"""Generates the GPU description table from zp_devices.txt.

Outputs:
  zp_dev_info_props.h  the X-macro list of the overridable properties
  zp_devices_table.cpp the description records and the rows
"""
import re
import shlex
import sys

NUM_RECORDS = 38
NUM_ROWS = 83
MAX_STATIC_REGS = 64
GENERATIONS = {"A6XX": range(6, 20), "A7XX": range(20, 30), "A8XX": range(30, 38), "all": range(0, NUM_RECORDS)}

# Leading numeric fields, in record order, with the names used in the code.
LEAD_FIELDS = [
    "tile_align_w", "tile_align_h", "gmem_align_w", "gmem_align_h", "tile_max_w", "tile_max_h",
    "num_vsc_pipes", "cs_shared_mem_size", "wave_granularity", "highest_bank_bit",
    "ubwc_swizzle_levels", "macrotile_mode", "fibers_per_sp", "threadsize_base", "max_waves",
    "reserved_zero", "num_sp_cores", "a8xx_unit_count",
]


def fail(lineno, msg):
    sys.exit(f"zp_devices.txt:{lineno}: {msg}")


def num(text, lineno):
    try:
        return int(text, 0)
    except ValueError:
        fail(lineno, f"bad number {text!r}")


def records(spec, lineno):
    out = []
    for part in spec.split(","):
        if part in GENERATIONS:
            out.extend(GENERATIONS[part])
        elif "-" in part:
            lo, hi = part.split("-")
            out.extend(range(num(lo, lineno), num(hi, lineno) + 1))
        else:
            out.append(num(part, lineno))
    for r in out:
        if not 0 <= r < NUM_RECORDS:
            fail(lineno, f"record {r} out of range")
    return out


def pair(text, lineno):
    w, h = text.split("x", 1)
    return num(w, lineno), num(h, lineno)


def parse(path):
    rows, props = [], []
    recs = [dict(chip=None, lead={f: 0 for f in LEAD_FIELDS}, reg_values=[0, 0], reg_flag=0, regs=[], props={})
            for _ in range(NUM_RECORDS)]
    prop_types = {}
    for lineno, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        words = shlex.split(line)
        kind = words[0]
        if kind == "row":
            name, gpu_id, chip_id, rec = words[1], num(words[2], lineno), num(words[3], lineno), num(words[4], lineno)
            rows.append((name, gpu_id, chip_id, records(str(rec), lineno)[0]))
        elif kind == "lead":
            (chip, tile_align, gmem_align, tile_max, vsc, cs_mem, ubwc, fibers, wave, waves, cores, a8) = words[2:]
            for r in records(words[1], lineno):
                d = recs[r]
                d["chip"] = num(chip, lineno)
                lead = d["lead"]
                lead["tile_align_w"], lead["tile_align_h"] = pair(tile_align, lineno)
                lead["gmem_align_w"], lead["gmem_align_h"] = pair(gmem_align, lineno)
                lead["tile_max_w"], lead["tile_max_h"] = pair(tile_max, lineno)
                lead["num_vsc_pipes"] = num(vsc, lineno)
                lead["cs_shared_mem_size"] = num(cs_mem, lineno)
                hbb, swz, mtm = (num(x, lineno) for x in ubwc.split(","))
                lead["highest_bank_bit"], lead["ubwc_swizzle_levels"], lead["macrotile_mode"] = hbb, swz, mtm
                lead["fibers_per_sp"] = num(fibers, lineno)
                lead["threadsize_base"] = num(wave, lineno)
                lead["max_waves"] = num(waves, lineno)
                lead["num_sp_cores"] = num(cores, lineno)
                lead["a8xx_unit_count"] = num(a8, lineno)
        elif kind == "prop":
            name, typ = words[1], words[2]
            if typ not in ("bool", "u32", "f32"):
                fail(lineno, f"bad type {typ}")
            if name in prop_types:
                fail(lineno, f"property {name} declared twice")
            props.append((name, typ, len(words) > 3 and words[3] == "fixed"))
            prop_types[name] = typ
        elif kind == "set":
            if words[3] != "=":
                fail(lineno, "expected '='")
            names, recset, value = words[1].split(","), records(words[2], lineno), words[4]
            for name in names:
                for r in recset:
                    if name == "reg_values":
                        recs[r]["reg_values"] = [num(v, lineno) for v in value.split(",")]
                    elif name == "reg_flag":
                        recs[r]["reg_flag"] = num(value, lineno)
                    elif name in LEAD_FIELDS:
                        recs[r]["lead"][name] = num(value, lineno)
                    elif name in prop_types:
                        typ = prop_types[name]
                        recs[r]["props"][name] = float(value) if typ == "f32" else num(value, lineno)
                    else:
                        fail(lineno, f"unknown field {name}")
        elif kind in ("regs", "regval"):
            if kind == "regs":
                recset, items = records(words[1], lineno), words[3:]
                if words[2] != "=":
                    fail(lineno, "expected '='")
            else:
                recset, items = records(words[1], lineno), words[2:]
            pairs = []
            for item in items:
                reg, val = item.split("=")
                pairs.append((num(reg, lineno), num(val, lineno)))
            for r in recset:
                if kind == "regs":
                    recs[r]["regs"] = list(pairs)
                else:
                    regs = recs[r]["regs"]
                    for reg, val in pairs:
                        idx = [i for i, (o, _) in enumerate(regs) if o == reg]
                        if len(idx) != 1:
                            fail(lineno, f"register {reg:#x} not in record {r}")
                        regs[idx[0]] = (reg, val)
        else:
            fail(lineno, f"unknown line kind {kind}")

    if len(rows) != NUM_ROWS:
        sys.exit(f"zp_devices.txt: {len(rows)} rows, expected {NUM_ROWS}")
    for r, d in enumerate(recs):
        if d["chip"] is None:
            sys.exit(f"zp_devices.txt: record {r} has no leading numbers")
        if len(d["regs"]) > MAX_STATIC_REGS:
            sys.exit(f"zp_devices.txt: record {r} has more than {MAX_STATIC_REGS} static registers")
    used = {rec for _, _, _, rec in rows}
    if used != set(range(NUM_RECORDS)):
        sys.exit(f"zp_devices.txt: records not reached by any row: {sorted(set(range(NUM_RECORDS)) - used)}")
    return rows, props, recs


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_value(typ, v):
    if typ == "bool":
        return "true" if v else "false"
    if typ == "f32":
        return repr(float(v)) + "f"
    return f"{v:#x}u" if v > 9 else f"{v}u"


def emit_props_header(props, out):
    ctype = {"bool": "bool", "u32": "uint32_t", "f32": "float"}
    lines = ["// Generated by gen_zp_devices.py from zp_devices.txt. Do not edit.", "#pragma once", "",
             "// X(name, C type, kind, overridable) for every property, in record order;",
             "// kind is ZP_PROP_BOOL, ZP_PROP_U32 or ZP_PROP_F32.",
             "#define ZP_DEV_INFO_PROPS(X) \\"]
    for name, typ, fixed in props:
        lines.append(f"  X({name}, {ctype[typ]}, ZP_PROP_{typ.upper()}, {'false' if fixed else 'true'}) \\")
    lines.append("")
    lines.append(f"#define ZP_DEV_INFO_NUM_PROPS {len(props)}")
    out.write("\n".join(lines) + "\n")


def emit_table(rows, props, recs, out):
    w = out.write
    w("// Generated by gen_zp_devices.py from zp_devices.txt. Do not edit.\n")
    w('#include "zelphi/common/zp_dev_info.h"\n\n')
    w(f"static_assert(ZP_DEV_NUM_RECORDS == {NUM_RECORDS} && ZP_DEV_NUM_ROWS == {NUM_ROWS});\n\n")
    w("const zp_dev_info zp_dev_records[ZP_DEV_NUM_RECORDS] = {\n")
    for r, d in enumerate(recs):
        w(f"  /* {r} */ {{\n")
        w(f"    .chip = {d['chip']},\n")
        for f in LEAD_FIELDS:
            w(f"    .{f} = {c_value('u32', d['lead'][f])},\n")
        w(f"    .reg_values = {{{c_value('u32', d['reg_values'][0])}, {c_value('u32', d['reg_values'][1])}}},\n")
        w(f"    .reg_flag = {d['reg_flag']}u,\n")
        w("    .static_regs = {")
        w(", ".join(f"{{{o:#x}, {v:#x}}}" for o, v in d["regs"]))
        w("},\n")
        for name, typ, _ in props:
            w(f"    .{name} = {c_value(typ, d['props'].get(name, 0))},\n")
        w("  },\n")
    w("};\n\n")
    w("const zp_dev_rec zp_dev_recs[ZP_DEV_NUM_ROWS] = {\n")
    for name, gpu_id, chip_id, rec in rows:
        w(f"  {{{{{gpu_id}u, 0u, {chip_id:#x}ull}}, {c_string(name)}, &zp_dev_records[{rec}]}},\n")
    w("};\n")


def main():
    src, props_h, table_cpp = sys.argv[1:4]
    rows, props, recs = parse(src)
    with open(props_h, "w", encoding="utf-8") as f:
        emit_props_header(props, f)
    with open(table_cpp, "w", encoding="utf-8") as f:
        emit_table(rows, props, recs, f)


if __name__ == "__main__":
    main()
