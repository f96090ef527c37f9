#!/usr/bin/python3
"""Writes the SigLIP2 test pack files into the folder given: tiny models with the real input
and output names and shapes whose outputs the tests compute in closed form, and two small
SentencePiece models trained with spm_train on five lines of text (manifest.json is written
by the tests themselves, from the program's own sample).

- image.onnx: pixel_values float [1,3,256,256] -> pooler_output float [1,1024], the mean of
  each channel times W, with W[c][k] = ((7c + 5k) mod 9) - 4.
- text.onnx: input_ids int64 [1,64] -> pooler_output float [1,1024], the sum of the rows
  T[id], with T[v][k] = ((31v + 17k) mod 13) - 6 for ids below 256.
- text-nan.onnx: the same input and output whose every value is 0 / 0, not a number.
- tokenizer.model: trained with --pad_id=3; tokenizer-nopad.model: the same without a pad id.
"""
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LINES = [
    "a photo of a cat sitting on the sofa",
    "two dogs running on the beach at sunset",
    "a red car parked in front of the house",
    "mountains covered with snow under a blue sky",
    "children playing football in the park",
]
TABLE_ROWS = 256


def save(model, path):
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def image(path):
    c, k = np.meshgrid(np.arange(3), np.arange(1024), indexing="ij")
    w = numpy_helper.from_array((((7 * c + 5 * k) % 9) - 4).astype(np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0),
         helper.make_node("MatMul", ["means", "w"], ["pooler_output"])],
        "siglip2_image_fixture",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 256, 256])],
        [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, 1024])],
        initializer=[w])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def text(path):
    v, k = np.meshgrid(np.arange(TABLE_ROWS), np.arange(1024), indexing="ij")
    table = numpy_helper.from_array((((31 * v + 17 * k) % 13) - 6).astype(np.float32), "table")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    graph = helper.make_graph(
        [helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
         helper.make_node("ReduceSum", ["rows", "axes"], ["pooler_output"], keepdims=0)],
        "siglip2_text_fixture",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 64])],
        [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, 1024])],
        initializer=[table, axes])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def text_nan(path):
    zero = numpy_helper.from_array(np.zeros((TABLE_ROWS, 1024), dtype=np.float32), "zero")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    graph = helper.make_graph(
        [helper.make_node("Gather", ["zero", "input_ids"], ["rows"], axis=0),
         helper.make_node("ReduceSum", ["rows", "axes"], ["sums"], keepdims=0),
         helper.make_node("Div", ["sums", "sums"], ["pooler_output"])],
        "siglip2_text_nan_fixture",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 64])],
        [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, 1024])],
        initializer=[zero, axes])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def tokenizer(folder, name, extra):
    lines = os.path.join(folder, "lines.txt")
    with open(lines, "w") as f:
        f.write("\n".join(LINES) + "\n")
    prefix = os.path.join(folder, name)
    subprocess.run(["spm_train", "--input=" + lines, "--model_prefix=" + prefix, "--vocab_size=60",
                    "--hard_vocab_limit=false", "--num_threads=1", "--minloglevel=2"] + extra,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(prefix + ".vocab")
    os.remove(lines)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    image(os.path.join(folder, "image.onnx"))
    text(os.path.join(folder, "text.onnx"))
    text_nan(os.path.join(folder, "text-nan.onnx"))
    tokenizer(folder, "tokenizer", ["--pad_id=3"])
    tokenizer(folder, "tokenizer-nopad", [])


if __name__ == "__main__":
    main()
