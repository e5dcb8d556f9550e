// Adds int8, int16, int64 and bool to the tensor type table of @litertjs/core's JavaScript wrapper,
// which lists only float32, int32 and uint8 (the WebAssembly runtime itself runs all of them).
// Usage: node add-tensor-types.mjs <folder holding node_modules>. Does nothing when already added.
// A bool tensor is made from a LiteRtBoolArray (a Uint8Array of its own, which the table lists
// before uint8), so that the wrapper does not take its values for uint8 ones.
import fs from 'node:fs';
import path from 'node:path';

const file = path.join(process.argv[2], 'node_modules', '@litertjs', 'core', 'dist', 'index.js');
const text = fs.readFileSync(file, 'utf8');
if (text.includes('LiteRtBoolArray'))
  process.exit(0);
if (text.includes('dtype: "int8"')) {
  console.error(`add-tensor-types: ${file} has another form of the added types; reinstall the package`);
  process.exit(1);
}
const anchor = 'var DATATYPES = Object.freeze([';
if (!text.includes(anchor)) {
  console.error(`add-tensor-types: no tensor type table in ${file}`);
  process.exit(1);
}
const entry = ([dtype, array, type]) =>
  `  {\n    dtype: "${dtype}",\n    typedArrayConstructor: ${array},\n    elementType: ElementType.${type}\n  },\n`;
const boolArray = 'var LiteRtBoolArray = globalThis.LiteRtBoolArray ??= class LiteRtBoolArray extends Uint8Array {};\n';
const first = entry(['bool', 'LiteRtBoolArray', 'BOOL']);
const added = [['int8', 'Int8Array', 'INT8'], ['int16', 'Int16Array', 'INT16'], ['int64', 'BigInt64Array', 'INT64']]
  .map(entry).join('');
const start = text.indexOf(anchor);
const end = text.indexOf(']);', start);
const table = text.slice(start + anchor.length, end).replace(/\s*$/, '');
fs.writeFileSync(file, `${text.slice(0, start)}${boolArray}${anchor}\n${first}${table.replace(/^\n/, '')},\n` +
                       `${added.replace(/,\n$/, '\n')}${text.slice(end)}`);
