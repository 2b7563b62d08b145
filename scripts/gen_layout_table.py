#!/usr/bin/env python3
"""Writes runtime/layout/layout_table.def, the layout table, from the layout names.

A layout's row follows from its name: the order (four letters), then "_" and either NATIVE or an
optional ZHW_ mark and a block part of count-letter pairs (the letter G counts into the w block),
then an optional _S2D, then an optional _<count>PE<letter>. Two kinds of row depart from their
names and are listed below. Usage: scripts/gen_layout_table.py > runtime/layout/layout_table.def
"""
import re
import sys

ORDERS = ["NHWC", "NHCW", "NCHW", "NCWH", "HCNW", "NWCH", "CNHW", "HNWC", "WHNC", "NWHC", "HNCW",
          "WNHC", "WNCH", "CNWH", "HWNC"]
DIRECTION = {"N": 0, "H": 1, "W": 2, "C": 3, "G": 2}

# Rows that depart from their names.
W_BLOCK_OVERRIDE = {"NHWC_16W2C": 32}
PE_DIM_WITHOUT_PE = {"NHCW_2H4W": 2, "NHCW_2H2W2C": 2, "NHCW_4W8C": 2, "NHCW_8W8C": 2}

# The layout ids are stored in packed models: never reorder, only append.
NAMES = [
    "NHWC_NATIVE", "NHCW_NATIVE", "NCHW_NATIVE", "NCHW_2N32C", "NCHW_2N32C_2PEN",
    "NCHW_2N32C_4PEN", "NHWC_4W4C_2PEC", "NHWC_16C_2PEC", "NHWC_4C_2PEC", "NHWC_4N4C_2PEN",
    "NHWC_8N_2PEN", "NHWC_4N16C_2PEN", "NHWC_4N_2PEN", "NHCW_32C", "NHCW_8W4C", "NHCW_8W4C_S2D",
    "NHCW_16W16C", "NHCW_16W16C_S2D", "NCHW_8C", "NCHW_8N4C", "NCHW_16N", "NCHW_8N32C",
    "NCHW_8N8W4C", "NHWC_4N", "NHCW_64W", "NHCW_64W_2PEN", "NHCW_64W_4PEN", "NHCW_64W_8PEN",
    "NHCW_32W2C", "NHCW_32W2C_2PEN", "NHCW_32W2C_4PEN", "NHCW_32W2C_8PEN", "NHCW_2H4W",
    "NHCW_2H4W_2PEW", "NHCW_2H4W_4PEW", "NHCW_2H4W_8PEW", "NHCW_2H4W_2PEN", "NHCW_2H4W_4PEN",
    "NHCW_2H4W_8PEN", "NHCW_2H2W2C", "NHCW_2H2W2C_2PEW", "NHCW_2H2W2C_4PEW", "NHCW_2H2W2C_8PEW",
    "NHCW_2H2W2C_2PEN", "NHCW_2H2W2C_4PEN", "NHCW_2H2W2C_8PEN", "NHCW_4H4W8C", "NHCW_4H4W8C_2PEN",
    "NHCW_4H4W8C_4PEN", "NHCW_4H4W8C_8PEN", "NHCW_4H4W8C_2PEW", "NHCW_4H4W8C_4PEW",
    "NHCW_4H4W8C_8PEW", "NHCW_4H4W8C_2PEC", "NHCW_4H4W8C_4PEC", "NHCW_4H4W8C_8PEC",
    "NHCW_32C_2PEC", "NHCW_32C_4PEC", "NHCW_32C_8PEC", "NHCW_32C_2PEN", "NHCW_32C_4PEN",
    "NHCW_32C_8PEN", "NHCW_4W8C", "NHCW_4W8C_2PEW", "NHCW_4W8C_4PEW", "NHCW_4W8C_8PEW",
    "NHCW_4W8C_2PEN", "NHCW_4W8C_4PEN", "NHCW_4W8C_8PEN", "NHCW_4W8C_2PEC", "NHCW_4W8C_4PEC",
    "NHCW_4W8C_8PEC", "NHCW_8W8C", "NHCW_8W8C_2PEC", "NHCW_8W8C_4PEC", "NHCW_8W8C_8PEC",
    "NHCW_8W8C_2PEN", "NHCW_8W8C_4PEN", "NHCW_8W8C_8PEN", "NCWH_ZHW_8N8C", "NCWH_ZHW_4N8C_2PEN",
    "NCWH_ZHW_2N8C_4PEN", "NCWH_ZHW_8C_8PEN", "NCWH_ZHW_64N", "NCWH_ZHW_32N_2PEN",
    "NCWH_ZHW_16N_4PEN", "NCWH_ZHW_8N_8PEN", "NCWH_ZHW_16N4C", "NCWH_ZHW_8N4C_2PEN",
    "NCWH_ZHW_4N4C_4PEN", "NCWH_ZHW_2N4C_8PEN", "NCHW_32N16C", "NCHW_32N16C_2PEN",
    "NCHW_32N16C_4PEN", "NCHW_32N16C_8PEN", "NCHW_32N2W8C", "NCHW_32N2W8C_2PEN",
    "NCHW_32N2W8C_4PEN", "NCHW_32N2W8C_8PEN", "NCHW_8N", "NCWH_ZHW_8N", "NCWH_ZHW_4N_2PEN",
    "NCWH_ZHW_2N_4PEN", "NCWH_ZHW_2C_8PEN", "NCHW_8W8C", "NHCW_8C", "NHCW_8C_2PEC", "NHCW_8C_4PEC",
    "NHCW_8C_8PEC", "NHCW_16C", "NHCW_16C_2PEC", "NHCW_16C_4PEC", "NHCW_16C_8PEC", "NHCW_4H4W2C",
    "NHCW_4H4W2C_2PEN", "NHCW_4H4W2C_4PEN", "NHCW_4H4W2C_8PEN", "NHCW_4H4W2C_2PEW",
    "NHCW_4H4W2C_4PEW", "NHCW_4H4W2C_8PEW", "NHCW_4H4W4C", "NHCW_4H4W4C_2PEN", "NHCW_4H4W4C_4PEN",
    "NHCW_4H4W4C_8PEN", "NHCW_4H4W4C_2PEW", "NHCW_4H4W4C_4PEW", "NHCW_4H4W4C_8PEW",
    "NHCW_4H4W4C_2PEC", "NHCW_4H4W4C_4PEC", "NHCW_4H4W4C_8PEC", "NHWC_32W2C", "NHCW_4C_8PEC",
    "NHCW_4C_4PEC", "NHCW_4C_2PEC", "NHWC_4W8C", "NHWC_4W16C", "NHWC_32C", "NHWC_8C_4PEW",
    "NHWC_2W8C_2PEW", "NHWC_4C", "NHCW_4C", "NHCW_2C", "NHCW_2C_2PEC", "NHCW_2C_4PEC",
    "NHCW_2C_8PEC", "NHWC_8C_4PEN", "NHWC_2W8C_2PEN", "NHCW_2C_2PEN", "NHCW_2C_4PEN",
    "NHCW_2C_8PEN", "NHCW_4C_2PEN", "NHCW_4C_4PEN", "NHCW_4C_8PEN", "NHCW_8C_2PEN", "NHCW_8C_4PEN",
    "NHCW_8C_8PEN", "NHWC_4W8C_2PEN", "NHWC_4W8C_4PEN", "NHWC_4W8C_2PEW", "NHWC_4W8C_4PEW",
    "NHWC_4096W8C", "NHWC_2048W8C_2PEW", "NHWC_1024W8C_4PEW", "NHWC_4096W8C_2PEN",
    "NHWC_4096W8C_4PEN", "NHCW_8C_2PEW", "NHCW_8C_4PEW", "NHCW_8C_8PEW", "NCHW_32N",
    "NCHW_32N_2PEN", "NCHW_32N_4PEN", "NCHW_32N_8PEN", "NHCW_16W32C", "NHCW_4H4W16C",
    "NHCW_4H4W16C_2PEN", "NHCW_4H4W16C_4PEN", "NHCW_4H4W16C_8PEN", "NHCW_4H4W16C_2PEW",
    "NHCW_4H4W16C_4PEW", "NHCW_4H4W16C_8PEW", "NCWH_ZHW_8N16C", "NCWH_ZHW_4N16C_2PEN",
    "NCWH_ZHW_2N16C_4PEN", "NCWH_ZHW_16C_8PEN", "NHWC_16W2C", "NHCW_32W", "NCHW_32W", "NCHW_8W",
    "NHWC_8N32C", "NCHW_32C", "NHCW_2H16W16C", "NHCW_2H16W8C", "NHCW_2H16W4C", "NHCW_2H16W2C",
    "NHCW_2H32W8C", "NHCW_2H32W4C", "NHCW_2H2W64C", "NHWC_2H16W16C", "NHWC_2H16W8C",
    "NHWC_2H16W4C", "NHWC_2H16W2C", "NHWC_2H32W8C", "NHWC_2H32W4C", "NHWC_2H2W64C", "NHCW_256W",
    "NHCW_128W", "NCHW_256W", "NCHW_128W", "NCHW_64W", "NHCW_256C", "NHCW_128C", "NHCW_64C",
    "NHWC_256C", "NHWC_128C", "NHWC_64C", "NCWH_ZHW_16N8C", "NCWH_ZHW_32N4C", "NCWH_32N",
    "NHCW_2H16W", "NCWH_16N8C", "NCWH_32N4C", "NCWH_4G8N4C", "NCWH_2G16N4C", "NCWH_4G8N",
    "NCWH_8G4N", "NHCW_128W2C", "NHCW_64W2C", "NCHW_128W2C", "NCHW_64W2C", "NCWH_32N8C",
    "NWCH_256C", "NWCH_128C", "NWCH_64C", "HCNW_4H4W8C", "HCNW_4H4W8C_2PEW", "HCNW_4H4W8C_4PEW",
    "HCNW_4H4W8C_8PEW", "NCWH_2H16W8C", "NCWH_2H16W4C", "NCWH_2H16W2C", "NCHW_2H16W8C",
    "NWCH_2H16W8C", "CNHW_2H16W16C", "CNHW_2H16W8C", "CNHW_2H16W4C", "CNHW_2H16W2C",
    "CNHW_2H32W8C", "CNHW_2H32W4C", "NHCW_2H8W16C", "NHCW_2H8W8C", "NHCW_2H8W4C", "NHCW_2H8W2C",
    "NHCW_2H2W32C", "NHWC_2H8W16C", "NHWC_2H8W8C", "NHWC_2H8W4C", "NHWC_2H8W2C", "NHWC_2H2W32C",
    "NCHW_32W2C", "NWCH_32C", "NCWH_2H8W8C", "NCWH_2H8W4C", "NCWH_2H8W2C", "NCHW_2H8W8C",
    "NWCH_2H8W8C", "CNHW_2H8W16C", "CNHW_2H8W8C", "CNHW_2H8W4C", "CNHW_2H8W2C", "HNWC_256C",
    "HNWC_128C", "HNWC_64C", "WHNC_256C", "WHNC_128C", "WHNC_64C", "CNHW_256W", "CNHW_128W",
    "CNHW_64W", "HNWC_2H16W8C", "WHNC_2H16W8C", "HNWC_32C", "WHNC_32C", "CNHW_32W", "NHWC_256W",
    "NHWC_128W", "NHWC_64W", "NHWC_32W", "NCWH_256W", "NCWH_128W", "NCWH_64W", "NCWH_32W",
    "NWHC_256C", "NWHC_128C", "NWHC_64C", "NWHC_32C", "NWHC_2H16W8C", "NWHC_2H16W4C",
    "NCHW_2H16W4C", "NWHC_2H8W4C", "NCHW_2H8W4C", "WHNC_2H8W8C", "NWHC_2H16W2C", "NCHW_2H16W2C",
    "HCNW_256W", "HCNW_128W", "HCNW_64W", "HNWC_256W", "HNWC_128W", "HNWC_64W", "NWHC_2H8W16C",
    "NWHC_2H8W8C", "NWHC_2H8W2C", "HCNW_32W", "HNWC_32W", "HCNW_2H8W16C", "HCNW_2H8W8C",
    "HCNW_2H8W4C", "HCNW_2H8W2C", "HNWC_2H8W16C", "HNWC_2H8W8C", "HNWC_2H8W4C", "HNWC_2H8W2C",
    "NCHW_2H32W4C", "HCNW_2H16W16C", "HCNW_2H16W8C", "HCNW_2H16W4C", "HNWC_2H16W16C",
    "HNWC_2H16W4C", "HNWC_2H16W2C", "NWCH_2H16W4C", "NWCH_2H16W2C", "NWCH_2H8W4C", "NWCH_2H8W2C",
    "NHWC_2H32W2C", "NHWC_2H32W1C", "NHWC_2H2W16C", "NHCW_2H32W2C", "NHCW_2H32W1C", "NHCW_2H2W16C",
    "NWHC_256W", "NWHC_128W", "NWHC_64W", "NWHC_2H32W4C", "NWHC_2H32W2C", "NWHC_2H32W1C",
    "NWHC_2H2W64C", "NWHC_2H2W32C", "NWHC_2H2W16C", "NWCH_256W", "NWCH_128W", "NWCH_64W",
    "NWCH_2H32W4C", "NWCH_2H32W2C", "NWCH_2H32W1C", "NWCH_2H2W64C", "NWCH_2H2W32C", "NWCH_2H2W16C",
    "NCHW_256C", "NCHW_128C", "NCHW_64C", "NCHW_2H32W2C", "NCHW_2H32W1C", "NCHW_2H2W64C",
    "NCHW_2H2W32C", "NCHW_2H2W16C", "NCWH_256C", "NCWH_128C", "NCWH_64C", "NCWH_2H32W4C",
    "NCWH_2H32W2C", "NCWH_2H32W1C", "NCWH_2H2W64C", "NCWH_2H2W32C", "NCWH_2H2W16C", "HNWC_2H32W4C",
    "HNWC_2H32W2C", "HNWC_2H32W1C", "HNWC_2H2W64C", "HNWC_2H2W32C", "HNWC_2H2W16C", "HNCW_256C",
    "HNCW_256W", "HNCW_128C", "HNCW_128W", "HNCW_64C", "HNCW_64W", "HNCW_2H16W8C", "HNCW_2H32W4C",
    "HNCW_2H16W4C", "HNCW_2H32W2C", "HNCW_2H16W2C", "HNCW_2H32W1C", "HNCW_2H2W64C", "HNCW_2H2W32C",
    "HNCW_2H2W16C", "WNHC_256C", "WNHC_256W", "WNHC_128C", "WNHC_128W", "WNHC_64C", "WNHC_64W",
    "WNHC_2H16W8C", "WNHC_2H32W4C", "WNHC_2H16W4C", "WNHC_2H32W2C", "WNHC_2H16W2C", "WNHC_2H32W1C",
    "WNHC_2H2W64C", "WNHC_2H2W32C", "WNHC_2H2W16C", "WNCH_256C", "WNCH_256W", "WNCH_128C",
    "WNCH_128W", "WNCH_64C", "WNCH_64W", "WNCH_2H16W8C", "WNCH_2H32W4C", "WNCH_2H16W4C",
    "WNCH_2H32W2C", "WNCH_2H16W2C", "WNCH_2H32W1C", "WNCH_2H2W64C", "WNCH_2H2W32C", "WNCH_2H2W16C",
    "CNHW_256C", "CNHW_128C", "CNHW_64C", "CNHW_2H32W2C", "CNHW_2H32W1C", "CNHW_2H2W64C",
    "CNHW_2H2W32C", "CNHW_2H2W16C", "CNWH_256C", "CNWH_256W", "CNWH_128C", "CNWH_128W", "CNWH_64C",
    "CNWH_64W", "CNWH_2H16W8C", "CNWH_2H32W4C", "CNWH_2H16W4C", "CNWH_2H32W2C", "CNWH_2H16W2C",
    "CNWH_2H32W1C", "CNWH_2H2W64C", "CNWH_2H2W32C", "CNWH_2H2W16C", "NHWC_2H16W1C", "NHWC_2H2W8C",
    "NHCW_2H16W1C", "NHCW_2H2W8C", "NCHW_2H8W2C", "NCHW_2H16W1C", "NCHW_2H2W8C", "NCWH_32C",
    "NCWH_2H16W1C", "NCWH_2H2W8C", "HCNW_32C", "HCNW_2H16W1C", "HCNW_2H2W8C", "NWCH_32W",
    "NWCH_2H16W1C", "NWCH_2H2W8C", "CNHW_32C", "CNHW_2H16W1C", "CNHW_2H2W8C", "HNWC_2H16W1C",
    "HNWC_2H2W8C", "WHNC_32W", "WHNC_2H8W4C", "WHNC_2H8W2C", "WHNC_2H16W1C", "WHNC_2H2W8C",
    "NWHC_32W", "NWHC_2H16W1C", "NWHC_2H2W8C", "HNCW_32C", "HNCW_32W", "HNCW_2H8W8C",
    "HNCW_2H8W4C", "HNCW_2H8W2C", "HNCW_2H16W1C", "HNCW_2H2W8C", "WNHC_32C", "WNHC_32W",
    "WNHC_2H8W8C", "WNHC_2H8W4C", "WNHC_2H8W2C", "WNHC_2H16W1C", "WNHC_2H2W8C", "WNCH_32C",
    "WNCH_32W", "WNCH_2H8W8C", "WNCH_2H8W4C", "WNCH_2H8W2C", "WNCH_2H16W1C", "WNCH_2H2W8C",
    "CNWH_32C", "CNWH_32W", "CNWH_2H8W8C", "CNWH_2H8W4C", "CNWH_2H8W2C", "CNWH_2H16W1C",
    "CNWH_2H2W8C", "WHNC_2H16W4C", "WHNC_2H16W2C", "HWNC_256C", "HWNC_256W", "HWNC_128C",
    "HWNC_128W", "HWNC_64C", "HWNC_64W", "HWNC_2H16W8C", "HWNC_2H32W4C", "HWNC_2H16W4C",
    "HWNC_2H32W2C", "HWNC_2H16W2C", "HWNC_2H32W1C", "HWNC_2H2W64C", "HWNC_2H2W32C", "HWNC_2H2W16C",
    "HWNC_32C", "HWNC_32W", "HWNC_2H8W8C", "HWNC_2H8W4C", "HWNC_2H8W2C", "HWNC_2H16W1C",
    "HWNC_2H2W8C", "NHWC_128W2C", "NHWC_64W2C",
]


def row(layout_id, name):
    tokens = name.split("_")
    order = ORDERS.index(tokens[0])
    block = [1, 1, 1, 1]
    s2d = False
    zigzag = False
    pe_count, pe_dim = 1, 0
    for token in tokens[1:]:
        if token == "NATIVE":
            continue
        if token == "ZHW":
            zigzag = True
        elif token == "S2D":
            s2d = True
        elif re.fullmatch(r"[0-9]+PE[NHWC]", token):
            pe_count = int(token[:token.index("PE")])
            pe_dim = DIRECTION[token[-1]]
        else:
            pairs = re.findall(r"([0-9]+)([NHWCG])", token)
            if "".join(a + b for a, b in pairs) != token:
                raise ValueError("bad block part %r in %s" % (token, name))
            for count, letter in pairs:
                block[DIRECTION[letter]] = int(count)
    if name in W_BLOCK_OVERRIDE:
        block[2] = W_BLOCK_OVERRIDE[name]
    if name in PE_DIM_WITHOUT_PE:
        pe_dim = PE_DIM_WITHOUT_PE[name]
    z = (1, 2) if zigzag else (255, 255)
    return "QXRT_LAYOUT(%3d, %-22s %2d, %2d, %d, %4d, %3d, %d, %d, %d, %d, %3d, %3d)" % (
        layout_id, name + ",", order, block[0], block[1], block[2], block[3], 2 if s2d else 1, 1 if s2d else 0,
        pe_count, pe_dim, z[0], z[1])


def main():
    out = sys.stdout
    out.write("// The layout table: one row per layout id, in id order (generated by scripts/gen_layout_table.py).\n")
    out.write("// The ids are stored in packed models and shared with the runtime, so they never change.\n")
    out.write("// QXRT_LAYOUT(id, name, order type, block n, block h, block w, block c, space-to-depth factor,\n")
    out.write("//             space-to-depth flag, PE count, PE dimension, zig-zag dimension 0, zig-zag dimension 1)\n")
    out.write("// Use: define QXRT_LAYOUT, include this file; the table #undefs it at its end.\n")
    out.write("#ifndef QXRT_LAYOUT\n")
    out.write("#error \"define QXRT_LAYOUT(id, name, ...) with the thirteen parameters above before including "
              "this table\"\n")
    out.write("#endif\n")
    for layout_id, name in enumerate(NAMES):
        out.write(row(layout_id, name) + "\n")
    out.write("\n#undef QXRT_LAYOUT\n")


if __name__ == "__main__":
    main()
