#!/usr/bin/python3
"""Writes the tiny face models of the face engine tests into the folder given (and, when a
second argument names the runtime library, a configuration folder holding it).

Each model's outputs are constants plus 0 x the mean of its input (so a run reads the real
input) or a fixed linear map of the input's per-channel means, so a test can compute every
value it gets:

  det_10g.onnx        SCRFD-shaped detector, input "input.1" [1,3,h,w], nine outputs
  det_6out.onnx       the same without the keypoint outputs
  det_shape3.onnx     scores shaped [1,N,1]
  det_f64.onnx        the stride-8 scores as float64
  det_5out.onnx       five outputs only
  det_two.onnx        nine outputs with a second face (stride 8, cell row 40 column 40, 0.8)
  w600k_r50.onnx      ArcFace-shaped: "input.1" [1,3,112,112] -> "fc1" [1,512]
  w600k_data.onnx     the same with its input named "data"
  face_embedding.onnx MobileFaceNet-shaped: "input.1" -> "fc1" [1,128]
  face_embedding_516.onnx    "data" -> "516"
  face_embedding_other.onnx  "pixels" -> "vec" (and a second output "extra")
  face_embedding_f64.onnx    "input.1" -> "fc1" as float64
"""
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

S = 640
STRIDES = (8, 16, 32)


def anchors(stride):
    return (S // stride) * (S // stride) * 2


def save(model_graph, path):
    model = helper.make_model(model_graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def zero_of_input(nodes, inits, input_name):
    """Adds nodes giving a float scalar 0 that depends on the input."""
    inits.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero_k"))
    nodes.append(helper.make_node("ReduceMean", [input_name], ["in_mean"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["in_mean", "zero_k"], ["in_zero"]))
    return "in_zero"


def detector(path, outputs=9, scores_rank3=False, f64_stride8=False, two_faces=False):
    scores = [np.zeros((anchors(s), 1), dtype=np.float32) for s in STRIDES]
    boxes = [np.zeros((anchors(s), 4), dtype=np.float32) for s in STRIDES]
    kps = [np.zeros((anchors(s), 10), dtype=np.float32) for s in STRIDES]
    # Stride 8, cell row 10 column 10 (centre 80, 80): anchor 1620 at 0.9 with distances
    # (2, 3, 4, 5); anchor 1621 the same box at 0.5; anchor 1622 (next cell) at 0.4999.
    scores[0][1620, 0] = 0.9
    scores[0][1621, 0] = 0.5
    scores[0][1622, 0] = 0.4999
    boxes[0][1620] = [2, 3, 4, 5]
    boxes[0][1621] = [2, 3, 4, 5]
    boxes[0][1622] = [2, 3, 4, 5]
    kps[0][1620] = [1, 1, 3, 1, 2, 2, 1, 3, 3, 3]
    if two_faces:
        scores[0][6480, 0] = 0.8
        boxes[0][6480] = [2, 3, 4, 5]
        kps[0][6480] = [1, 1, 3, 1, 2, 2, 1, 3, 3, 3]
    consts = []
    for i, s in enumerate(STRIDES):
        sc = scores[i].reshape(1, -1, 1) if scores_rank3 else scores[i]
        consts.append(("score_%d" % s, sc, f64_stride8 and i == 0))
    consts += [("bbox_%d" % s, boxes[i], False) for i, s in enumerate(STRIDES)]
    consts += [("kps_%d" % s, kps[i], False) for i, s in enumerate(STRIDES)]
    consts = consts[:outputs]
    nodes, inits = [], []
    zero = zero_of_input(nodes, inits, "input.1")
    outs = []
    for name, value, as_f64 in consts:
        inits.append(numpy_helper.from_array(value, name + "_k"))
        if as_f64:
            nodes.append(helper.make_node("Add", [name + "_k", zero], [name + "_f"]))
            nodes.append(helper.make_node("Cast", [name + "_f"], [name], to=TensorProto.DOUBLE))
            outs.append(helper.make_tensor_value_info(name, TensorProto.DOUBLE, list(value.shape)))
        else:
            nodes.append(helper.make_node("Add", [name + "_k", zero], [name]))
            outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(value.shape)))
    graph = helper.make_graph(
        nodes, "det", [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, "h", "w"])], outs,
        initializer=inits)
    save(graph, path)


def weights(dim):
    """Row i, column j: ((j * (i + 2)) % 17 - 8) / 8; three distinct rows."""
    w = np.zeros((3, dim), dtype=np.float32)
    for i in range(3):
        for j in range(dim):
            w[i, j] = ((j * (i + 2)) % 17 - 8) / 8.0
    return w


def recogniser(path, dim, input_name, output_name, f64=False, extra_output=False):
    inits = [numpy_helper.from_array(weights(dim), "w")]
    nodes = [
        helper.make_node("GlobalAveragePool", [input_name], ["pooled"]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
    ]
    outs = []
    if f64:
        nodes.append(helper.make_node("MatMul", ["flat", "w"], ["emb"]))
        nodes.append(helper.make_node("Cast", ["emb"], [output_name], to=TensorProto.DOUBLE))
        outs.append(helper.make_tensor_value_info(output_name, TensorProto.DOUBLE, [1, dim]))
    else:
        nodes.append(helper.make_node("MatMul", ["flat", "w"], [output_name]))
        outs.append(helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, dim]))
    if extra_output:
        nodes.append(helper.make_node("Identity", ["flat"], ["extra"]))
        outs.append(helper.make_tensor_value_info("extra", TensorProto.FLOAT, [1, 3]))
    graph = helper.make_graph(
        nodes, "rec", [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, 112, 112])], outs,
        initializer=inits)
    save(graph, path)


def place_runtime(library, out):
    """Copies the runtime library into out/runtime/Tolvo/bin once, through a rename, so the
    tests' runtime finds it in place and never writes it from several processes at once."""
    bin_dir = os.path.join(out, "runtime", "Tolvo", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    target = os.path.join(bin_dir, "libonnxruntime.so.1")
    if os.path.exists(target) and os.path.getsize(target) == os.path.getsize(library):
        return
    shutil.copyfile(library, target + ".fixture")
    os.replace(target + ".fixture", target)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if len(sys.argv) > 2:
        place_runtime(sys.argv[2], out)
    detector(os.path.join(out, "det_10g.onnx"))
    detector(os.path.join(out, "det_6out.onnx"), outputs=6)
    detector(os.path.join(out, "det_shape3.onnx"), scores_rank3=True)
    detector(os.path.join(out, "det_f64.onnx"), f64_stride8=True)
    detector(os.path.join(out, "det_5out.onnx"), outputs=5)
    detector(os.path.join(out, "det_two.onnx"), two_faces=True)
    recogniser(os.path.join(out, "w600k_r50.onnx"), 512, "input.1", "fc1")
    recogniser(os.path.join(out, "w600k_data.onnx"), 512, "data", "fc1")
    recogniser(os.path.join(out, "face_embedding.onnx"), 128, "input.1", "fc1")
    recogniser(os.path.join(out, "face_embedding_516.onnx"), 128, "data", "516")
    recogniser(os.path.join(out, "face_embedding_other.onnx"), 128, "pixels", "vec", extra_output=True)
    recogniser(os.path.join(out, "face_embedding_f64.onnx"), 128, "input.1", "fc1", f64=True)


if __name__ == "__main__":
    main()
