// Build-time generator of the highlighter's grammar index: one on-demand loader for every grammar
// the highlighter ships and a table from every alias to its grammar id, so the page knows every id
// without loading any grammar up front. Each loader is a dynamic import of its own, so the build
// gives each grammar a small chunk, and grammars that several others build on (clike, markup,
// javascript …) land in chunks of their own that those share.
import { readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import type { Plugin } from 'vite';

const VIRTUAL_ID = 'virtual:grammars';
const RESOLVED_ID = '\0' + VIRTUAL_ID;

// Marks module keywords (import, export, from …) and control-flow keywords (if, return, await …)
// of JavaScript so the colour style can tell them from the other keywords. The grammars built on
// JavaScript copy its rules when they are registered, so it must be in place before any of them.
const JS_EXTRAS = 'js-extras';
const JAVASCRIPT = 'javascript';

interface Syntax {
  (prism: unknown): void;
  displayName: string;
  aliases: string[];
}

export interface GrammarIndex {
  // every id that names a grammar of its own, sorted
  ids: string[];
  // alias → id
  aliases: Record<string, string>;
  // id → the ids it imports, directly or not
  needs: Record<string, string[]>;
}

// Reads every grammar file: its aliases, the grammars it imports, and whether registering it gives
// a grammar under its own id (a few files only extend other grammars and are no language).
export async function readGrammars(langDir: string): Promise<GrammarIndex> {
  const files = readdirSync(langDir).filter((f) => f.endsWith('.js')).sort();
  const direct: Record<string, string[]> = {};
  const syntaxes: Record<string, Syntax> = {};
  for (const f of files) {
    const id = f.slice(0, -3);
    const text = await readFile(join(langDir, f), 'utf8');
    direct[id] = [...text.matchAll(/^import \w+ from '\.\/([\w-]+)\.js'$/gm)].map((m) => m[1]);
    syntaxes[id] = (await import(pathToFileURL(join(langDir, f)).href)).default as Syntax;
  }
  // Registered in the build's own process, to see which files give a grammar of their own id.
  const { refractor } = await import(pathToFileURL(join(langDir, '..', 'lib', 'core.js')).href);
  for (const id of Object.keys(syntaxes)) refractor.register(syntaxes[id]);

  const ids = Object.keys(syntaxes).filter((id) => refractor.registered(id));
  const aliases: Record<string, string> = {};
  for (const id of ids) {
    for (const a of syntaxes[id].aliases) {
      if (Object.hasOwn(aliases, a) || ids.includes(a)) throw new Error(`alias ${a} of ${id} is taken`);
      aliases[a] = id;
    }
  }
  const needs: Record<string, string[]> = {};
  const closure = (id: string, seen: Set<string>): Set<string> => {
    for (const d of direct[id]) {
      if (!seen.has(d)) {
        seen.add(d);
        closure(d, seen);
      }
    }
    return seen;
  };
  for (const id of ids) needs[id] = [...closure(id, new Set())].sort();
  return { ids, aliases, needs };
}

// The index module: `loaders[id]()` gives the syntaxes to register, in order. Every grammar that is
// or builds on JavaScript brings the keyword marks first.
export function grammarIndexSource(index: GrammarIndex): string {
  const imp = (id: string) => `import(${JSON.stringify('refractor/' + id)})`;
  const loaders = index.ids.map((id) => {
    const js = id === JAVASCRIPT || index.needs[id].includes(JAVASCRIPT);
    const body = js
      ? `Promise.all([${imp(JS_EXTRAS)}, ${imp(id)}]).then((m) => m.map((x) => x.default))`
      : `${imp(id)}.then((m) => [m.default])`;
    return `  ${JSON.stringify(id)}: () => ${body},`;
  });
  return [
    'export const loaders = {',
    ...loaders,
    '};',
    `export const aliases = ${JSON.stringify(index.aliases)};`,
    '',
  ].join('\n');
}

export function grammarIndex(): Plugin {
  const langDir = fileURLToPath(new URL('./node_modules/refractor/lang/', import.meta.url));
  let index: Promise<GrammarIndex> | undefined;
  return {
    name: 'parlavox-grammar-index',
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : undefined;
    },
    async load(id) {
      if (id !== RESOLVED_ID) return undefined;
      index ??= readGrammars(langDir);
      return grammarIndexSource(await index);
    },
  };
}
