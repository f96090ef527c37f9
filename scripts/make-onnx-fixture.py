#!/usr/bin/python3
"""Writes the tiny test model of the ONNX Runtime tests: y = 2 * x + 1 over a float [1, 3]."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

two = numpy_helper.from_array(np.full((1, 3), 2.0, dtype=np.float32), "two")
one = numpy_helper.from_array(np.ones((1, 3), dtype=np.float32), "one")
graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])],
    "tolvo_fixture",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])],
    initializer=[two, one],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, sys.argv[1])
