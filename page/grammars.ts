// Build-time generator of the highlighter's grammar index: one on-demand loader for every file of
// the highlighter's grammars, in the order its full bundle registers them, what each file uses, and
// a table from every alias to its grammar id, so the page knows every id without loading any
// grammar up front. Each loader is a dynamic import of its own, so the build gives each file a
// small chunk, and files that several others build on (clike, markup, javascript …) land in chunks
// of their own that those share.
//
// A grammar loaded on demand must give the tokens the full bundle gives. Prism's grammars are
// not self-contained: some change other grammars when they are registered after them (css and
// javascript teach markup their <style> and <script>, css-extras adds units and colours to css,
// the doc-comment grammars add to javascript, java, php and C#), and some take in a grammar only
// when it is already there (markdown's front matter in YAML, javascript's regular expressions).
// The two tables below name those links; the page loads every file that a grammar's links reach
// and registers them in the full bundle's order. A test compares every grammar with the bundle.
import { readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import type { Plugin } from 'vite';

const VIRTUAL_ID = 'virtual:grammars';
const RESOLVED_ID = '\0' + VIRTUAL_ID;

// Marks module keywords (import, export, from …) and control-flow keywords (if, return, await …)
// of JavaScript so the colour style can tell them from the other keywords. The full bundle
// registers it late, after TypeScript, JSX and the rest have copied JavaScript's rules; the page
// registers it right after JavaScript, so every grammar built on JavaScript has the marks too.
const JS_EXTRAS = 'js-extras';
const JAVASCRIPT = 'javascript';

// grammar → the files that add rules to it once it is registered.
export const ADDITIONS: Record<string, string[]> = {
  markup: ['css', 'javascript'],
  // JavaScript changes the class-name rule it shares with clike, and so every C-like grammar.
  clike: ['javascript'],
  javascript: ['js-extras', 'js-templates', 'javadoclike', 'jsdoc'],
  css: ['css-extras'],
  c: ['cilkc', 'opencl'],
  cpp: ['cilkcpp', 'opencl'],
  java: ['javadoclike', 'javadoc'],
  php: ['javadoclike', 'phpdoc', 'php-extras'],
  csharp: ['xml-doc'],
  fsharp: ['xml-doc'],
  vbnet: ['xml-doc'],
};

// file → the grammars it embeds when they are registered, without importing them.
export const EMBEDS: Record<string, string[]> = {
  javascript: ['regex'],
  haxe: ['regex'],
  vala: ['regex'],
  actionscript: ['markup'],
  dot: ['markup'],
  aspnet: ['javascript'],
  textile: ['css'],
  graphql: ['markdown'],
  markdown: ['yaml'],
  log: ['javastacktrace'],
  smarty: ['php'],
  sas: ['groovy', 'lua', 'sql'],
  pure: ['c', 'cpp', 'fortran'],
  http: ['csp', 'hpkp', 'hsts', 'uri', 'javascript', 'json', 'markup', 'css'],
  arturo: ['markup', 'css', 'javascript', 'markdown', 'sql', 'bash'],
  // tagged templates: css`…`, html`…`, gql`…`, markdown`…`, sql`…`
  'js-templates': ['css', 'markup', 'graphql', 'markdown', 'sql'],
  // filters (":css", ":markdown" …)
  haml: ['markup', 'css', 'coffeescript', 'erb', 'javascript', 'less', 'markdown', 'ruby', 'scss', 'textile'],
  pug: ['twig', 'coffeescript', 'ejs', 'handlebars', 'less', 'livescript', 'markdown', 'scss', 'stylus'],
};

interface Syntax {
  (prism: unknown): void;
  displayName: string;
  aliases: string[];
}

export interface GrammarIndex {
  // every file, in the order the page registers them
  files: string[];
  // the files that hold no grammar of their own (they only add to others)
  extensions: string[];
  // file → the files it imports, adds to or embeds
  uses: Record<string, string[]>;
  // alias → id
  aliases: Record<string, string>;
  // grammar → the files that add rules to it once it is registered
  additions: Record<string, string[]>;
}

// The full bundle's order of registration, with the keyword marks moved up behind JavaScript.
export function registrationOrder(bundle: string): string[] {
  const fileOf = new Map([...bundle.matchAll(/^import ([\w$]+) from '\.\.\/lang\/([\w-]+)\.js'$/gm)].map((m) => [m[1], m[2]]));
  const order = [...bundle.matchAll(/^refractor\.register\(([\w$]+)\)$/gm)].map((m) => {
    const f = fileOf.get(m[1]);
    if (!f) throw new Error(`bundle registers ${m[1]}, which it does not import`);
    return f;
  });
  const rest = order.filter((f) => f !== JS_EXTRAS);
  rest.splice(rest.indexOf(JAVASCRIPT) + 1, 0, JS_EXTRAS);
  return rest;
}

// Reads every grammar file: its aliases, the grammars it imports, and whether registering it gives
// a grammar under its own id (a few files only extend other grammars and are no language).
export async function readGrammars(langDir: string): Promise<GrammarIndex> {
  const names = readdirSync(langDir).filter((f) => f.endsWith('.js')).map((f) => f.slice(0, -3));
  const files = registrationOrder(await readFile(join(langDir, '..', 'lib', 'all.js'), 'utf8'));
  if ([...names].sort().join() !== [...files].sort().join()) throw new Error('the full bundle does not register every grammar file');
  for (const f of [...Object.entries(ADDITIONS), ...Object.entries(EMBEDS)].flat(2)) {
    if (!files.includes(f)) throw new Error(`no grammar file ${f}`);
  }

  const uses: Record<string, string[]> = {};
  const syntaxes: Record<string, Syntax> = {};
  for (const f of files) {
    const text = await readFile(join(langDir, f + '.js'), 'utf8');
    const imported = [...text.matchAll(/^import \w+ from '\.\/([\w-]+)\.js'$/gm)].map((m) => m[1]);
    const linked = [...new Set([...imported, ...(ADDITIONS[f] ?? []), ...(EMBEDS[f] ?? [])])];
    if (linked.length > 0) uses[f] = linked;
    syntaxes[f] = (await import(pathToFileURL(join(langDir, f + '.js')).href)).default as Syntax;
  }
  // Registered in the build's own process, to see which files give a grammar of their own id.
  const { refractor } = await import(pathToFileURL(join(langDir, '..', 'lib', 'core.js')).href);
  for (const f of files) refractor.register(syntaxes[f]);

  const ids = files.filter((f) => refractor.registered(f));
  const aliases: Record<string, string> = {};
  for (const id of ids) {
    for (const a of syntaxes[id].aliases) {
      if (Object.hasOwn(aliases, a) || ids.includes(a)) throw new Error(`alias ${a} of ${id} is taken`);
      aliases[a] = id;
    }
  }
  return { files, extensions: files.filter((f) => !ids.includes(f)), uses, aliases, additions: ADDITIONS };
}

// The index module: `files[f]()` fetches a file's syntax; the order of `files` is the order of
// registration.
export function grammarIndexSource(index: GrammarIndex): string {
  const loaders = index.files.map((f) => `  ${JSON.stringify(f)}: () => import(${JSON.stringify('refractor/' + f)}),`);
  return [
    'export const files = {',
    ...loaders,
    '};',
    `export const extensions = ${JSON.stringify(index.extensions)};`,
    `export const uses = ${JSON.stringify(index.uses)};`,
    `export const aliases = ${JSON.stringify(index.aliases)};`,
    `export const additions = ${JSON.stringify(index.additions)};`,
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
