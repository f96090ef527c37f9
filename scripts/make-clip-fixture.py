#!/usr/bin/python3
"""Writes the CLIP test assets into the folder given: tiny models with the real input and
output names and shapes whose outputs the tests compute in closed form, and a small
vocabulary and merge list in the tokenizer's own formats.

- clip-vision.onnx: pixel_values float [1,3,224,224] -> image_embeds float [1,512], the mean
  of each channel times W, with W[c][k] = ((7c + 5k) mod 9) - 4.
- clip-text.onnx: input_ids int64 [1,n] -> text_embeds float [1,512], the sum of the rows
  T[id], with T[v][k] = ((31v + 17k) mod 13) - 6.
- clip-vocab.json: the 256 byte characters, their "</w>" forms, the merged tokens but the
  last, and both specials, in that order of ids.
- clip-merges.txt: a "#version" header, CRLF line ends and one blank line; its last merge
  makes a symbol that the vocabulary lacks.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MERGES = [
    "p h", "ph o", "t o</w>", "pho to</w>", "o f</w>", "c a", "ca t</w>", "' s</w>",
    "i t</w>", "a n", "an d</w>", "t h", "th e</w>", "x y</w>",
]


def byte_chars():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for c in cs]


def vocabulary():
    chars = byte_chars()
    tokens = chars + [c + "</w>" for c in chars] + [m.replace(" ", "") for m in MERGES[:-1]]
    tokens += ["<|startoftext|>", "<|endoftext|>"]
    return {t: i for i, t in enumerate(tokens)}


def save(model, path):
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def vision(path):
    c, k = np.meshgrid(np.arange(3), np.arange(512), indexing="ij")
    w = numpy_helper.from_array((((7 * c + 5 * k) % 9) - 4).astype(np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0),
         helper.make_node("MatMul", ["means", "w"], ["image_embeds"])],
        "clip_vision_fixture",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [1, 512])],
        initializer=[w])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def text(path, size):
    v, k = np.meshgrid(np.arange(size), np.arange(512), indexing="ij")
    table = numpy_helper.from_array((((31 * v + 17 * k) % 13) - 6).astype(np.float32), "table")
    axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
    graph = helper.make_graph(
        [helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
         helper.make_node("ReduceSum", ["rows", "axes"], ["text_embeds"], keepdims=0)],
        "clip_text_fixture",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])],
        [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 512])],
        initializer=[table, axes])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    vocab = vocabulary()
    with open(os.path.join(out, "clip-vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(out, "clip-merges.txt"), "wb") as f:
        lines = ["#version: 0.2"] + MERGES[:6] + [""] + MERGES[6:]
        f.write(("\r\n".join(lines) + "\r\n").encode("utf-8"))
    vision(os.path.join(out, "clip-vision.onnx"))
    text(os.path.join(out, "clip-text.onnx"), len(vocab))


main()
