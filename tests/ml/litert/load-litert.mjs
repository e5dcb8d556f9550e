// Loads TensorFlow Lite's WebAssembly build (the npm package @litertjs/core, installed under
// <packageRoot>/node_modules) into this Node process and answers the package's module, its runtime
// loaded. The oracle tests' runner and the model benchmark's timer share it.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

export async function loadLiteRtCore(packageRoot) {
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
  await core.loadLiteRt(pathToFileURL(path.join(coreDir, 'wasm') + '/').href);
  return core;
}
