// Build-time generator of the highlighter's grammar index: one on-demand loader per grammar and a
// table from every alias to its grammar id, read from the grammar files themselves so the page
// knows every id without loading any grammar up front. The grammars are the coding languages of
// the pickers and the others answers commonly name; the full set of the highlighter would add
// about 250 KB compressed to the page.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';

const VIRTUAL_ID = 'virtual:grammars';
const RESOLVED_ID = '\0' + VIRTUAL_ID;

export const GRAMMARS = [
  // the pickers' coding languages
  'python', 'javascript', 'typescript', 'java', 'cpp', 'csharp', 'go', 'rust', 'swift', 'kotlin', 'ruby', 'scala',
  // shells, data and configuration
  'bash', 'shell-session', 'powershell', 'batch', 'json', 'json5', 'yaml', 'toml', 'ini', 'properties', 'xml-doc',
  'markup', 'css', 'scss', 'sass', 'less', 'jsx', 'tsx', 'markdown', 'graphql', 'protobuf', 'sql', 'plsql', 'regex',
  'diff', 'docker', 'makefile', 'cmake', 'nginx', 'hcl', 'http', 'csv', 'log', 'latex',
  // other languages
  'c', 'objectivec', 'php', 'perl', 'r', 'lua', 'dart', 'haskell', 'elixir', 'erlang', 'clojure', 'ocaml', 'fsharp',
  'groovy', 'julia', 'matlab', 'solidity', 'zig', 'elm', 'nasm', 'verilog', 'vhdl', 'fortran', 'pascal', 'lisp',
  'scheme', 'racket', 'prolog', 'd', 'nim', 'crystal', 'vbnet', 'visual-basic', 'apex', 'wasm', 'cobol',
];

export function grammarIndexSource(langDir: string): string {
  const available = new Set(readdirSync(langDir).filter((f) => f.endsWith('.js')).map((f) => f.slice(0, -3)));
  const missing = GRAMMARS.filter((id) => !available.has(id));
  if (missing.length) throw new Error('unknown grammars: ' + missing.join(', '));
  const ids = [...GRAMMARS].sort();
  const aliases: Record<string, string> = {};
  for (const id of ids) {
    const text = readFileSync(join(langDir, id + '.js'), 'utf8');
    const m = /\.aliases = \[([^\]]*)\]/.exec(text);
    if (!m) continue;
    for (const a of m[1].matchAll(/'([^']+)'/g)) aliases[a[1]] = id;
  }
  const loaders = ids.map((id) => `  ${JSON.stringify(id)}: () => import(${JSON.stringify('refractor/' + id)}),`);
  return [
    'export const loaders = {',
    ...loaders,
    '};',
    `export const aliases = ${JSON.stringify(aliases)};`,
    '',
  ].join('\n');
}

export function grammarIndex(): Plugin {
  const langDir = fileURLToPath(new URL('./node_modules/refractor/lang/', import.meta.url));
  return {
    name: 'parlavox-grammar-index',
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : undefined;
    },
    load(id) {
      return id === RESOLVED_ID ? grammarIndexSource(langDir) : undefined;
    },
  };
}
