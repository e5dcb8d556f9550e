// Times one model file in TensorFlow Lite's WebAssembly build (the npm package @litertjs/core), on
// one thread, for the model runtime benchmark: warms up, then invokes until at least the given
// processor time has passed and prints the processor seconds per invoke. Inputs are random values of the given types.
// Usage: node time-model.mjs <folder holding node_modules> <model file> <seconds> <dtype>:<dims,...> ...
import fs from 'node:fs';
import { loadLiteRtCore } from '../../tests/ml/litert/load-litert.mjs';

const [packageRoot, modelPath, secondsText, ...inputSpecs] = process.argv.slice(2);
// The runtime's own lines would mix with the figure: only errors go out, to stderr.
const print = console.log.bind(console);
for (const level of ['warn', 'log', 'info'])
  console[level] = () => {};
const core = await loadLiteRtCore(packageRoot);

const kArrays = { float32: Float32Array, int32: Int32Array, uint8: Uint8Array, int8: Int8Array, int16: Int16Array };
const compiled = await core.loadAndCompile(new Uint8Array(fs.readFileSync(modelPath)),
                                           { accelerator: 'wasm', cpuOptions: { numThreads: 1 } });
const inputs = inputSpecs.map((spec) => {
  const [dtype, dimsText] = spec.split(':');
  const dims = dimsText.split(',').map(Number);
  const count = dims.reduce((a, b) => a * b, 1);
  const values = new kArrays[dtype](count);
  let seed = 12345;
  for (let i = 0; i < count; ++i) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const unit = seed / 4294967296;
    values[i] = dtype === 'float32' ? unit * 2 - 1 : dtype === 'uint8' ? Math.floor(unit * 256) : Math.floor(unit * 256) - 128;
  }
  return new core.Tensor(values, dims, dtype);
});

function once() {
  const outputs = compiled.run(inputs);
  const done = (list) => { for (const t of list) t.delete(); };
  return outputs instanceof Promise ? outputs.then(done) : done(outputs);
}
for (let i = 0; i < 3; ++i)
  await once();
// Processor time, which other load on a shared machine does not inflate; the runtime runs on one
// thread, so on an idle machine this is the wall time.
const cpuSeconds = () => { const used = process.cpuUsage(); return (used.user + used.system) / 1e6; };
const limit = Number(secondsText);
let runs = 0;
const start = cpuSeconds();
while (cpuSeconds() - start < limit || runs < 5) {
  await once();
  ++runs;
}
const seconds = (cpuSeconds() - start) / runs;
print(`seconds per invoke ${seconds.toExponential(6)}`);
for (const t of inputs) t.delete();
compiled.delete();
