// node run_onnx.js MODEL.onnx BATCH.json THREADS
// BATCH.json: {"ids": [[...], ...], "positions": [[...], ...]} with sequences of
// any length; they are padded into one batch (id = pad_id from the file's
// "pad" field). Prints {"vectors": [[...], ...]} on standard output.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [modelPath, batchPath, threads] = process.argv.slice(2);
  const batch = JSON.parse(fs.readFileSync(batchPath, 'utf8'));
  const n = batch.ids.length;
  const t = Math.max(...batch.ids.map((s) => s.length));
  const ids = new BigInt64Array(n * t).fill(BigInt(batch.pad));
  const pos = new BigInt64Array(n * t).fill(BigInt(batch.pad));
  const mask = new Float32Array(n * t);
  batch.ids.forEach((seq, i) => seq.forEach((id, j) => {
    ids[i * t + j] = BigInt(id);
    pos[i * t + j] = BigInt(batch.positions[i][j]);
    mask[i * t + j] = 1;
  }));
  const session = await ort.InferenceSession.create(modelPath, {
    intraOpNumThreads: Number(threads || 1), interOpNumThreads: 1, graphOptimizationLevel: 'all',
  });
  const out = await session.run({
    input_ids: new ort.Tensor('int64', ids, [n, t]),
    position_ids: new ort.Tensor('int64', pos, [n, t]),
    attention_mask: new ort.Tensor('float32', mask, [n, t]),
  });
  const h = out.embeddings.dims[1];
  const vectors = [];
  for (let i = 0; i < n; i++) vectors.push(Array.from(out.embeddings.data.slice(i * h, (i + 1) * h)));
  process.stdout.write(JSON.stringify({ vectors }));
}
main().catch((e) => { console.error(e); process.exit(1); });
