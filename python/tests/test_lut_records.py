#!/usr/bin/env python3
"""The lookup-table records as Python sees them (fields, range refusals, constants, the array
classes) and the softmax and table constructors that take them."""
import unittest

import qxir_base as q


class LutRecordsTest(unittest.TestCase):
    def setUp(self):
        q.CleanUpContext()
        q.CreateTensor("x", [1, 4, 4, 8], "int8", [], [], [])

    def test_constants(self):
        constants = {
            "Lut2Attr_num_of_table_zones": 6, "Lut2Attr_num_table_entries": 64, "LutFastAttr_num_table_entries": 64,
            "LutFastAttr_Shift_THREE": 3, "LutFastAttr_Shift_SEVEN": 7, "LutFastAttr_Shift_ELEVEN": 11,
            "LutFastAttr_Shift_FIFTEEN": 15, "symmetry_mode_t_NONE": 0, "symmetry_mode_t_Y_SYMMETRIC": 1,
            "symmetry_mode_t_ORIGIN_SYMMETRIC": 2, "round_mode_t_UNSET": 0, "round_mode_t_FLOOR": 1,
            "round_mode_t_ROUND": 2, "round_mode_t_CEIL": 3,
        }
        for name, value in constants.items():
            self.assertEqual(getattr(q, name), value, name)

    def test_fresh_records(self):
        lut2 = q.Lut2Attr()
        self.assertEqual(lut2.round_mode, q.round_mode_t_FLOOR)
        self.assertTrue(lut2.enable_saturate)
        self.assertEqual(lut2.symmetry_mode, 0)
        self.assertEqual(len(lut2.tables), 6)
        self.assertEqual(set(lut2.tables[5]), {0})
        self.assertEqual(lut2.table_zone_ranges[0].max, 0)
        fast = q.LutFastAttr()
        self.assertEqual((fast.left_ploy_shift, fast.mapping_shift, fast.right_ploy_shift), (0, 0, 0))
        self.assertEqual(len(fast.params_list), 64)
        slut = q.SLutAttr()
        self.assertEqual(len(slut.dense_table), 256)
        self.assertFalse(slut.enable_symmetry)

    def test_setters_refuse_values_out_of_range(self):
        cases = [
            (q.Lut2AttrRange(), "add_lsh", 128, "in method 'Lut2AttrRange_add_lsh_set', argument 2 of type 'int8_t'"),
            (q.Lut2AttrRange(), "max", -32769, "in method 'Lut2AttrRange_max_set', argument 2 of type 'int16_t'"),
            (q.LutFastAttr(), "mapping_k", 40000, "in method 'LutFastAttr_mapping_k_set', argument 2 of type 'int16_t'"),
            (q.SLutAttrRange(), "neg_k", 2 ** 31, "in method 'SLutAttrRange_neg_k_set', argument 2 of type 'int32_t'"),
        ]
        for record, field, value, text in cases:
            with self.assertRaises(OverflowError) as caught:
                setattr(record, field, value)
            self.assertEqual(str(caught.exception), text)
        record = q.Lut2AttrRange()
        record.add_lsh = -128
        self.assertEqual(record.add_lsh, -128)
        lut2 = q.Lut2Attr()
        lut2.symmetry_mode = 7  # no enumerator: kept
        self.assertEqual(lut2.symmetry_mode, 7)

    def test_array_classes(self):
        row = q.Int16Array64()
        row.fill(3)
        self.assertEqual(list(row[:]), [3] * 64)
        row[63] = -9
        self.assertEqual(row[::-1][0], -9)
        other = q.Int16Array64()
        other.swap(row)
        self.assertEqual((other[63], row[63]), (-9, 0))
        with self.assertRaises(ValueError):
            row[:3]  # a fixed-size array slices only whole
        with self.assertRaises(IndexError):
            row[64]
        with self.assertRaises(TypeError):  # no overload takes a value beyond int16
            row[0] = 40000
        tables = q.Lut2TableValue()
        tables[2] = other
        lut2 = q.Lut2Attr()
        lut2.tables = tables
        self.assertEqual(lut2.tables[2][63], -9)
        zones = q.LutTableRange()
        zone = q.SLutAttrRange()
        zone.neg_max = 5
        zones[4] = zone
        self.assertEqual(zones[4].neg_max, 5)
        self.assertEqual(len(q.Lut2TableRange()), 6)
        self.assertEqual(len(q.Int32Array256()), 256)

    def test_table_constructors(self):
        lut2 = q.Lut2Attr()
        self.assertEqual(q.CreateLut2(["x"], "l2", "o2", lut2, "int16"), "o2")
        self.assertEqual(q.Tensor("o2").dtype, "int16")
        with self.assertRaises(RuntimeError) as caught:
            q.CreateLut2(["x", "x"], "l3", "o3", lut2, "int16")
        self.assertIn(">, internal error: Layer l3need exactly one input\n", str(caught.exception))
        cases = [
            (lambda: q.CreateSLutLayer("x", "s", "o", "int8", q.LutFastAttr()), TypeError,
             "in method 'CreateSLutLayer', argument 5 of type 'qxir_helper::SLutAttr const &'"),
            (lambda: q.CreateLutFast(["x"], "f", "o", None, "int8"), ValueError,
             "invalid null reference in method 'CreateLutFast', argument 4 of type 'qxir_helper::LutFastAttr const &'"),
            (lambda: q.CreateLut2(["x"], "l", "o", 3, "int8"), TypeError,
             "in method 'CreateLut2', argument 4 of type 'qxir_helper::Lut2Attr const &'"),
        ]
        for call, error, text in cases:
            with self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)
        slut = q.SLutAttr()
        self.assertEqual(q.CreateSLutLayer("x", "s", "os", "int8", slut), "os")
        self.assertEqual(q.CreateLutFast(["x"], "f", "of", q.LutFastAttr(), "int8"), "of")
        self.assertEqual(q.CreateStepwiseFitLayer("x", "fit", [1, 2], [-128, 127], "int8", "ofit"), "ofit")
        self.assertEqual(q.CreateSoftmaxQ7Q7A("x", "oq", "q", [1], False), "oq")
        self.assertEqual(q.Tensor("oq").dtype, "float32")
        self.assertEqual(list(q.Tensor(q.CreateSoftmax("x", "sm", False, False, [], 200, 0, "int8", "osm", True, [],
                                                       [], [])).shape), [1, 1, 1, 128])
        with self.assertRaises(IndexError):
            q.CreateTensor("flat", [4, 8], "int8", [], [], [])
            q.CreateSoftmax("flat", "sm2", True, True, [], 0, 0, "int8", "osm2", True, [], [], [])


if __name__ == "__main__":
    unittest.main()
