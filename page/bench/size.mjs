// Prints the built page's size figures: file count, decoded and brotli-compressed totals, and the
// main script, which holds everything loaded at start.
// Usage: node bench/size.mjs [dist folder]
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const root = process.argv[2] ?? new URL('../dist', import.meta.url).pathname;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

const files = walk(root);
let decoded = 0;
let compressed = 0;
const rows = [];
for (const f of files) {
  const bytes = readFileSync(f);
  const br = brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  decoded += bytes.length;
  compressed += br.length;
  rows.push({ path: '/' + relative(root, f), decoded: bytes.length, compressed: br.length });
}

const html = readFileSync(join(root, 'index.html'), 'utf8');
const mainPath = /<script type="module" crossorigin src="([^"]+)"/.exec(html)?.[1];
const main = rows.find((r) => r.path === mainPath);
const kb = (n) => (n / 1024).toFixed(1) + ' KB';

console.log(`files: ${rows.length}`);
console.log(`decoded total: ${kb(decoded)} (${decoded} bytes)`);
console.log(`brotli total: ${kb(compressed)} (${compressed} bytes)`);
console.log(`main script ${mainPath}: ${kb(main.decoded)} decoded, ${kb(main.compressed)} brotli`);
const css = rows.find((r) => r.path.endsWith('.css'));
if (css) console.log(`style sheet ${css.path}: ${kb(css.decoded)} decoded`);
console.log('largest files:');
for (const r of rows.sort((a, b) => b.decoded - a.decoded).slice(0, 5)) {
  console.log(`  ${r.path}: ${kb(r.decoded)} decoded, ${kb(r.compressed)} brotli`);
}
