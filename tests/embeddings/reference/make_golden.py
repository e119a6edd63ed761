#!/usr/bin/python3
"""Makes tests/embeddings/golden.json: token ids and vectors of the tiny test
models computed by an engine independent of ours. Run by hand after a change of
the tiny model writer:

    (cd tests/embeddings/reference && npm ci --ignore-scripts)
    tests/embeddings/reference/make_golden.py [BUILD_DIR]

The models come from the writer the tests use (BUILD_DIR/bin/write_tiny_model);
their graphs are exported with Debian's python3-onnx (export_onnx.py) and run
by ONNX Runtime (run_onnx.js, the pinned onnxruntime-node of this directory);
SentencePiece ids come from the spm_encode program, WordPiece ids from the
small tokenizer below.
"""
import json
import os
import subprocess
import sys
import tempfile
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
MAX_TOKENS = 1024

MODELS = [
    {"name": "xlmr-cls-f32", "arch": "xlmr", "pooling": "cls", "dtype": "F32"},
    {"name": "bert-mean-f32", "arch": "bert", "pooling": "mean", "dtype": "F32"},
    {"name": "xlmr-mean-f16", "arch": "xlmr", "pooling": "mean", "dtype": "F16"},
    # Four heads of 8: the attention path for head sizes that are not a multiple of 16.
    {"name": "bert-cls-bf16", "arch": "bert", "pooling": "cls", "dtype": "BF16",
     "sizes": [32, 2, 4, 64, 1026]},
]

TEXTS = [
    "",
    "hello world",
    "def parse(path): return tree.node(path)",
    "Caf\u00e9 na\u00efve Stra\u00dfe, \u4e2d\u6587!",
    "query: search the vector index for the class method",
    "passage: " + " ".join(["code", "token", "value"] * 40),
    "x" * 120,
    "a " * 1500,
]


def is_punct(c):
    o = ord(c)
    if 33 <= o <= 47 or 58 <= o <= 64 or 91 <= o <= 96 or 123 <= o <= 126:
        return True
    return unicodedata.category(c).startswith("P")


def is_cjk(o):
    return (0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0x20000 <= o <= 0x2A6DF
            or 0x2A700 <= o <= 0x2B73F or 0x2B740 <= o <= 0x2B81F or 0x2B820 <= o <= 0x2CEAF
            or 0xF900 <= o <= 0xFAFF or 0x2F800 <= o <= 0x2FA1F)


def wordpiece(vocab_file, text):
    vocab = {}
    with open(vocab_file, encoding="utf-8") as f:
        for i, line in enumerate(f):
            vocab.setdefault(line.rstrip("\n"), i)
    out = []
    for c in text:
        if c in " \t\n\r" or unicodedata.category(c) == "Zs":
            out.append(" ")
        elif ord(c) == 0 or ord(c) == 0xFFFD or unicodedata.category(c).startswith("C"):
            continue
        elif is_cjk(ord(c)):
            out.append(" " + c + " ")
        else:
            out.append(c)
    words = []
    for token in "".join(out).split():
        token = "".join(c for c in unicodedata.normalize("NFD", token.lower()) if unicodedata.category(c) != "Mn")
        current = ""
        for c in token:
            if is_punct(c):
                if current:
                    words.append(current)
                words.append(c)
                current = ""
            else:
                current += c
        if current:
            words.append(current)
    ids = [vocab["[CLS]"]]
    for word in words:
        if len(word) > 100:
            ids.append(vocab["[UNK]"])
            continue
        pieces, start, bad = [], 0, False
        while start < len(word):
            end = len(word)
            found = None
            while start < end:
                piece = ("##" if start else "") + word[start:end]
                if piece in vocab:
                    found = vocab[piece]
                    break
                end -= 1
            if found is None:
                bad = True
                break
            pieces.append(found)
            start = end
        ids.extend([vocab["[UNK]"]] if bad else pieces)
    ids.append(vocab["[SEP]"])
    return ids


def sentencepiece(model_file, texts):
    r = subprocess.run(["spm_encode", "--model=" + model_file, "--output_format=id"],
                       input="\n".join(texts) + "\n", capture_output=True, text=True, check=True)
    lines = r.stdout.split("\n")[: len(texts)]
    return [[0] + [3 if int(i) == 0 else int(i) + 1 for i in line.split()] + [2] for line in lines]


def truncate(ids):
    return ids if len(ids) <= MAX_TOKENS else ids[: MAX_TOKENS - 1] + [ids[-1]]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    writer = os.path.join(build, "bin", "write_tiny_model")
    result = {"engine": "onnxruntime-node " + json.load(open(os.path.join(HERE, "node_modules", "onnxruntime-node", "package.json")))["version"],
              "texts": TEXTS, "models": []}
    with tempfile.TemporaryDirectory(prefix="vorlan-golden-") as tmp:
        for entry in MODELS:
            folder = os.path.join(tmp, entry["name"])
            sizes = [str(n) for n in entry.get("sizes", [])]
            subprocess.run([writer, folder, entry["arch"], entry["pooling"], entry["dtype"]] + sizes, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            onnx_file = os.path.join(tmp, entry["name"] + ".onnx")
            subprocess.run(["/usr/bin/python3", os.path.join(HERE, "export_onnx.py"), folder, onnx_file], check=True)
            config = json.load(open(os.path.join(folder, "config.json")))
            if entry["arch"] == "xlmr":
                ids = sentencepiece(os.path.join(folder, "sentencepiece.bpe.model"), TEXTS)
            else:
                ids = [wordpiece(os.path.join(folder, "vocab.txt"), t) for t in TEXTS]
            full_lengths = [len(s) for s in ids]
            ids = [truncate(s) for s in ids]
            first = config["pad_token_id"] + 1 if entry["arch"] == "xlmr" else 0
            batch = {"ids": ids, "positions": [[first + j for j in range(len(s))] for s in ids],
                     "pad": config["pad_token_id"]}
            batch_file = os.path.join(tmp, entry["name"] + ".batch.json")
            json.dump(batch, open(batch_file, "w"))
            r = subprocess.run(["node", os.path.join(HERE, "run_onnx.js"), onnx_file, batch_file, "1"],
                               capture_output=True, text=True, check=True)
            vectors = json.loads(r.stdout)["vectors"]
            result["models"].append(dict(entry, token_counts=full_lengths, ids=ids,
                                         vectors=[[float(f"{v:.7g}") for v in vec] for vec in vectors]))
    out = os.path.join(ROOT, "tests", "embeddings", "golden.json")
    with open(out, "w") as f:
        json.dump(result, f, separators=(",", ":"))
        f.write("\n")
    print("wrote", out)


if __name__ == "__main__":
    main()
