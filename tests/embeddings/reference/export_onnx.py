#!/usr/bin/python3
"""Builds an ONNX graph of a sentence-transformers model folder (XLM-RoBERTa or
BERT, CLS or mean pooling, L2-normalised output) from its config.json,
1_Pooling/config.json and model.safetensors, with Debian's python3-onnx.

    export_onnx.py MODEL_DIR OUT.onnx

Inputs of the graph: input_ids, position_ids (int64, batch x tokens) and
attention_mask (float, 1 for a token, 0 for padding); output: embeddings
(batch x hidden). Large models are written with external data beside OUT.onnx.
"""
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + n])
    base = 8 + n
    out = {}
    for name, t in header.items():
        if name == "__metadata__":
            continue
        begin, end = t["data_offsets"]
        raw = data[base + begin : base + end]
        if t["dtype"] == "F32":
            a = np.frombuffer(raw, dtype="<f4")
        elif t["dtype"] == "F16":
            a = np.frombuffer(raw, dtype="<f2").astype(np.float32)
        elif t["dtype"] == "BF16":
            a = (np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            raise SystemExit(f"unsupported dtype {t['dtype']} of {name}")
        out[name] = a.reshape(t["shape"]).astype(np.float32)
    return out


def main():
    model_dir, out = sys.argv[1], sys.argv[2]
    config = json.load(open(os.path.join(model_dir, "config.json")))
    pooling = json.load(open(os.path.join(model_dir, "1_Pooling", "config.json")))
    w = read_safetensors(os.path.join(model_dir, "model.safetensors"))
    H = config["hidden_size"]
    heads = config["num_attention_heads"]
    d = H // heads
    eps = float(config["layer_norm_eps"])

    inits, nodes = [], []
    counter = [0]

    def name(prefix):
        counter[0] += 1
        return f"{prefix}_{counter[0]}"

    def const(array, prefix="c"):
        n = name(prefix)
        inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(kind, inputs, **attrs):
        o = name(kind.lower())
        nodes.append(helper.make_node(kind, inputs, [o], **attrs))
        return o

    def linear(x, prefix):
        y = op("MatMul", [x, const(w[prefix + ".weight"].T.copy(), "w")])
        return op("Add", [y, const(w[prefix + ".bias"], "b")])

    def layer_norm(x, prefix):
        return op("LayerNormalization", [x, const(w[prefix + ".weight"], "g"), const(w[prefix + ".bias"], "b")],
                  axis=-1, epsilon=eps)

    emb = op("Gather", [const(w["embeddings.word_embeddings.weight"], "word"), "input_ids"])
    pos = op("Gather", [const(w["embeddings.position_embeddings.weight"], "pos"), "position_ids"])
    x = op("Add", [emb, pos])
    x = op("Add", [x, const(w["embeddings.token_type_embeddings.weight"][0], "type")])
    x = layer_norm(x, "embeddings.LayerNorm")

    # Additive mask (batch, 1, 1, tokens): 0 for tokens, -1e9 for padding.
    m = op("Unsqueeze", ["attention_mask", const(np.array([1, 2], dtype=np.int64))])
    m = op("Mul", [op("Sub", [const(np.float32(1.0)), m]), const(np.float32(-1e9))])
    split_shape = const(np.array([0, 0, heads, d], dtype=np.int64))
    merge_shape = const(np.array([0, 0, H], dtype=np.int64))
    scale = const(np.float32(1.0 / np.sqrt(d)))
    for l in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{l}."

        def heads_of(t, perm):
            return op("Transpose", [op("Reshape", [t, split_shape])], perm=perm)

        q = heads_of(linear(x, p + "attention.self.query"), [0, 2, 1, 3])
        k = heads_of(linear(x, p + "attention.self.key"), [0, 2, 3, 1])
        v = heads_of(linear(x, p + "attention.self.value"), [0, 2, 1, 3])
        s = op("Add", [op("Mul", [op("MatMul", [q, k]), scale]), m])
        a = op("MatMul", [op("Softmax", [s], axis=-1), v])
        a = op("Reshape", [op("Transpose", [a], perm=[0, 2, 1, 3]), merge_shape])
        x = layer_norm(op("Add", [x, linear(a, p + "attention.output.dense")]), p + "attention.output.LayerNorm")
        h = linear(x, p + "intermediate.dense")
        if config.get("hidden_act", "gelu") == "gelu":
            erf = op("Erf", [op("Mul", [h, const(np.float32(1 / np.sqrt(2)))])])
            h = op("Mul", [op("Mul", [h, const(np.float32(0.5))]), op("Add", [erf, const(np.float32(1.0))])])
        else:
            raise SystemExit("only the exact GELU is exported")
        x = layer_norm(op("Add", [x, linear(h, p + "output.dense")]), p + "output.LayerNorm")

    if pooling.get("pooling_mode_cls_token"):
        pooled = op("Gather", [x, const(np.array(0, dtype=np.int64))], axis=1)
    else:
        mask3 = op("Unsqueeze", ["attention_mask", const(np.array([2], dtype=np.int64))])
        total = op("ReduceSum", [op("Mul", [x, mask3]), const(np.array([1], dtype=np.int64))], keepdims=0)
        count = op("ReduceSum", ["attention_mask", const(np.array([1], dtype=np.int64))], keepdims=1)
        pooled = op("Div", [total, count])
    norm = op("Sqrt", [op("ReduceSum", [op("Mul", [pooled, pooled]), const(np.array([1], dtype=np.int64))], keepdims=1)])
    nodes.append(helper.make_node("Div", [pooled, norm], ["embeddings"]))

    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"]),
         helper.make_tensor_value_info("position_ids", TensorProto.INT64, ["batch", "tokens"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.FLOAT, ["batch", "tokens"])],
        [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["batch", H])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="vorlan-reference")
    model.ir_version = 8
    big = sum(t.ByteSize() for t in inits) > 1 << 30
    if big:
        onnx.save_model(model, out, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=os.path.basename(out) + ".data", size_threshold=1024)
    else:
        onnx.checker.check_model(model)
        onnx.save_model(model, out)


if __name__ == "__main__":
    main()
