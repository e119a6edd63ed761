// node ort_bench.js MODEL.onnx THREADS T [ITERATIONS]
// ONNX Runtime's throughput on the batch bench_embeddings encodes: 8 sequences
// of T tokens (start, random ids from the same generator, end), after one
// warm-up run. Prints tokens per second. ONNX Runtime is the pinned package
// run.sh installs under $VORLAN_BENCH_ORT (a node_modules folder).
'use strict';
const path = require('path');
const ort = require(path.join(process.env.VORLAN_BENCH_ORT, 'onnxruntime-node'));

async function main() {
  const [modelPath, threads, tArg, itArg] = process.argv.slice(2);
  const n = 8, t = Number(tArg), iterations = Number(itArg || 2);
  const vocab = Number(process.env.VORLAN_BENCH_VOCAB || 302);
  const ids = new BigInt64Array(n * t), pos = new BigInt64Array(n * t), mask = new Float32Array(n * t).fill(1);
  let s = 12345;
  for (let i = 0; i < n; i++) {
    ids[i * t] = 0n;
    for (let j = 1; j < t - 1; j++) {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      ids[i * t + j] = BigInt(4 + ((s >>> 8) % (vocab - 5)));
    }
    ids[i * t + t - 1] = 2n;
    for (let j = 0; j < t; j++) pos[i * t + j] = BigInt(j + 2);
  }
  const session = await ort.InferenceSession.create(modelPath, {
    intraOpNumThreads: Number(threads), interOpNumThreads: 1, graphOptimizationLevel: 'all',
  });
  const feeds = {
    input_ids: new ort.Tensor('int64', ids, [n, t]),
    position_ids: new ort.Tensor('int64', pos, [n, t]),
    attention_mask: new ort.Tensor('float32', mask, [n, t]),
  };
  await session.run(feeds);
  const start = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) await session.run(feeds);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`onnxruntime ${ort.env.versions.node} threads=${threads} batch=${n} T=${t}: ` +
              `${(n * t * iterations / seconds).toFixed(1)} tokens/s`);
}
main().catch((e) => { console.error(e); process.exit(1); });
