// Loads TensorFlow Lite's WebAssembly build (the npm package @litertjs/core, installed under
// <packageRoot>/node_modules) into this Node process and answers the package's module, its runtime
// loaded. The oracle tests' runner and the model benchmark's timer share it.
//
// The package ships two builds, and left to itself picks by what the engine offers. Named here
// instead, so that every Node runs the same arithmetic: 'separate' (the default) is the build without
// relaxed SIMD, whose float kernels multiply and add apart; 'fused' is the relaxed-SIMD build, whose
// kernels fuse them as TensorFlow Lite natively does on x86-64 and ARM (Node must offer relaxed SIMD:
// Node 20 with --experimental-wasm-relaxed-simd).
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const kGlueFiles = { separate: 'litert_wasm_compat_internal.js', fused: 'litert_wasm_internal.js' };

export async function loadLiteRtCore(packageRoot, build = 'separate') {
  const glue = kGlueFiles[build];
  if (!glue)
    throw new Error(`no build "${build}" of TensorFlow Lite's WebAssembly runtime (separate or fused)`);
  const coreDir = path.join(packageRoot, 'node_modules', '@litertjs', 'core');
  // The package loads its WebAssembly glue as a browser worker would: give it importScripts, and the
  // glue (which then runs as Node's) the require and folder names of a CommonJS script.
  globalThis.self = globalThis;
  globalThis.importScripts = (url) => {
    const file = String(url).startsWith('file:') ? fileURLToPath(String(url)) : String(url);
    globalThis.require = createRequire(file);
    globalThis.__filename = file;
    globalThis.__dirname = path.dirname(file);
    vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
  };
  const core = await import(pathToFileURL(path.join(coreDir, 'dist', 'index.js')).href);
  if (build === 'fused' && !(await core.supportsFeature('relaxedSimd')))
    throw new Error('this Node offers no relaxed SIMD, which the fused build needs');
  await core.loadLiteRt(pathToFileURL(path.join(coreDir, 'wasm', glue)).href);
  return core;
}
