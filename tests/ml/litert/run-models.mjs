// Runs model files through TensorFlow Lite's WebAssembly build (the npm package @litertjs/core) for
// the oracle tests. Usage: node run-models.mjs <folder holding node_modules> <manifest> [separate|fused]
// (the build, see load-litert.mjs; separate unless named)
// The manifest has one line per item:
//   model <model file> <result file>
//   input <dtype> <dims, comma-separated, or -> <raw little-endian values file>
// after each model line its inputs. For each model the result file gets either
//   ok
//   output <dtype> <dims or -> <raw values file>     (one line per output, the files beside it)
// or "error <message>". One process runs every model, so the runtime loads once.
import fs from 'node:fs';
import path from 'node:path';
import { loadLiteRtCore } from './load-litert.mjs';

const [packageRoot, manifestPath, build = 'separate'] = process.argv.slice(2);
// The runtime's own error lines say why a model failed: keep them for the model's result.
let logged = [];
for (const level of ['error', 'warn', 'log', 'info'])
  console[level] = (...parts) => logged.push(parts.map(String).join(' '));

const core = await loadLiteRtCore(packageRoot, build);

const kArrays = {
  float32: Float32Array, int32: Int32Array, uint8: Uint8Array, int8: Int8Array,
  int16: Int16Array, int64: BigInt64Array, bool: globalThis.LiteRtBoolArray,
};

function parseDims(text) {
  return text === '-' ? [] : text.split(',').map(Number);
}

const jobs = [];
for (const line of fs.readFileSync(manifestPath, 'utf8').split('\n')) {
  const words = line.trim().split(/\s+/);
  if (words[0] === 'model')
    jobs.push({ model: words[1], result: words[2], inputs: [] });
  else if (words[0] === 'input')
    jobs.at(-1).inputs.push({ dtype: words[1], dims: parseDims(words[2]), file: words[3] });
}

for (const job of jobs) {
  logged = [];
  const lines = [];
  const made = [];
  try {
    const compiled = await core.loadAndCompile(new Uint8Array(fs.readFileSync(job.model)),
                                               { accelerator: 'wasm', cpuOptions: { numThreads: 1 } });
    made.push(compiled);
    const inputs = job.inputs.map((input) => {
      const bytes = fs.readFileSync(input.file);
      const Array = kArrays[input.dtype];
      const values = new Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
      const tensor = new core.Tensor(values, input.dims, input.dtype);
      made.push(tensor);
      return tensor;
    });
    const outputs = await compiled.run(inputs);
    // A kernel that fails while running is only logged (the outputs come back all the same, with
    // whatever the failed run left in them): such a run is the model's error.
    const failed = logged.filter((line) => /failed to (invoke|prepare)|failed to allocate/i.test(line));
    if (failed.length) {
      outputs.forEach((tensor) => made.push(tensor));
      throw new Error(failed.join(' | '));
    }
    lines.push('ok');
    outputs.forEach((tensor, position) => {
      made.push(tensor);
      const values = tensor.toTypedArray();
      const file = `${job.result}.${position}.bin`;
      fs.writeFileSync(file, new Uint8Array(values.buffer, values.byteOffset, values.byteLength));
      const dims = Array.from(tensor.type.layout.dimensions);
      lines.push(`output ${tensor.type.dtype} ${dims.length ? dims.join(',') : '-'} ${path.basename(file)}`);
    });
  } catch (error) {
    lines.length = 0;
    const why = [String(error?.message ?? error), ...logged.filter((line) => /error/i.test(line))].join(' | ');
    lines.push(`error ${why.replace(/\s+/g, ' ')}`);
  }
  for (const object of made.reverse())
    try { object.delete(); } catch (_) { /* already freed with its model */ }
  fs.writeFileSync(job.result, lines.join('\n') + '\n');
}
