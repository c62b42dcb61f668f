// Prints the built page's size figures: file count, decoded and brotli-compressed totals, the
// main script, which holds everything loaded at start (budget: 120 KB decoded, no grammar in it),
// and the highlighter's grammar chunks, each fetched the first time a code block needs it.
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
  // A grammar module names itself and its aliases right after the imports of what it builds on.
  const grammar = /\w\.displayName=`[\w-]+`,\w\.aliases=\[/.test(bytes.toString('latin1', 0, 3000));
  rows.push({ path: '/' + relative(root, f), decoded: bytes.length, compressed: br.length, grammar });
}

const html = readFileSync(join(root, 'index.html'), 'utf8');
const mainPath = /<script type="module" crossorigin src="([^"]+)"/.exec(html)?.[1];
const main = rows.find((r) => r.path === mainPath);
const kb = (n) => (n / 1024).toFixed(1) + ' KB';

console.log(`files: ${rows.length}`);
console.log(`decoded total: ${kb(decoded)} (${decoded} bytes)`);
console.log(`brotli total: ${kb(compressed)} (${compressed} bytes)`);
console.log(`main script ${mainPath}: ${kb(main.decoded)} decoded (budget 120 KB), ${kb(main.compressed)} brotli`);
const grammars = rows.filter((r) => r.grammar);
const sum = (rs, k) => rs.reduce((n, r) => n + r[k], 0);
const largest = grammars.reduce((a, r) => (r.decoded > a.decoded ? r : a), grammars[0] ?? { path: '-', decoded: 0 });
console.log(`grammar chunks: ${grammars.length}, ${kb(sum(grammars, 'decoded'))} decoded, ${kb(sum(grammars, 'compressed'))} brotli, largest ${largest.path} ${kb(largest.decoded)}; in the main script: ${main.grammar ? 'yes' : 'none'}`);
const css = rows.find((r) => r.path.endsWith('.css'));
if (css) console.log(`style sheet ${css.path}: ${kb(css.decoded)} decoded`);
console.log('largest files:');
for (const r of rows.sort((a, b) => b.decoded - a.decoded).slice(0, 5)) {
  console.log(`  ${r.path}: ${kb(r.decoded)} decoded, ${kb(r.compressed)} brotli`);
}
