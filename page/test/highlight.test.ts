import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { refractor } from 'refractor/core';
import { describe, expect, it } from 'vitest';
import { FENCE_NAMES } from '../src/config';
import { grammarId, grammarLoaded, highlightTokens, loadGrammar } from '../src/highlight';

const LANG_DIR = join(__dirname, '..', 'node_modules', 'refractor', 'lang');

// Files of the highlighter that only add rules to other grammars and hold no grammar of their own.
const EXTENSIONS = ['css-extras', 'js-extras', 'js-templates', 'php-extras', 'xml-doc'];

const grammarFiles = readdirSync(LANG_DIR)
  .filter((f) => f.endsWith('.js'))
  .map((f) => f.slice(0, -3))
  .filter((id) => !EXTENSIONS.includes(id));

// The classes of each keyword token, as "word:class class".
function keywordClasses(code: string, id: string): string[] {
  const out: string[] = [];
  const walk = (node: unknown) => {
    if (typeof node !== 'object' || node === null) return;
    const { props } = node as { props: { class?: string; children?: unknown } };
    const cls = props.class ?? '';
    const children = [props.children].flat(Infinity);
    if (/\bkeyword\b/.test(cls)) out.push(`${children.join('')}:${cls}`);
    else children.forEach(walk);
  };
  highlightTokens(code, id)!.forEach(walk);
  return out;
}

describe('the grammar index', () => {
  // First in this file, so TypeScript comes before JavaScript was ever loaded on its own.
  it.each(['typescript', 'tsx', 'javascript'])('marks module and control-flow keywords in %s', async (id) => {
    await loadGrammar(id);
    expect(keywordClasses('import { a } from "b";\nexport const f = () => { if (a) return 1; };\n', id)).toEqual([
      'import:token keyword module',
      'from:token keyword module',
      'export:token keyword module',
      'const:token keyword',
      'if:token keyword control-flow',
      'return:token keyword control-flow',
    ]);
  });

  it('knows every grammar of the highlighter by its id and each alias, and loads each', { timeout: 60_000 }, async () => {
    expect(grammarFiles.length).toBeGreaterThan(280);
    for (const id of grammarFiles) {
      const { aliases } = (await import(/* @vite-ignore */ 'refractor/' + id)).default as { aliases: string[] };
      for (const name of [id, ...aliases]) expect([name, grammarId(name)]).toEqual([name, id]);
      await loadGrammar(id);
      expect([id, grammarLoaded(id)]).toEqual([id, true]);
    }
    for (const id of ['jq', 'awk', 'tcl', 'mongodb', 'gradle', 'vim']) expect(grammarFiles).toContain(id);
  });

  it('adds the keyword marks to JavaScript once however many grammars bring them', () => {
    const marks = (refractor.languages.javascript.keyword as { alias?: string }[]).filter((k) => k.alias === 'control-flow');
    expect(marks.length).toBe(1);
  });

  it('maps the fence names models write to grammars the highlighter has under another name', async () => {
    const taken = new Set<string>();
    for (const id of grammarFiles) {
      taken.add(id);
      for (const a of ((await import(/* @vite-ignore */ 'refractor/' + id)).default as { aliases: string[] }).aliases) taken.add(a);
    }
    for (const [name, id] of Object.entries(FENCE_NAMES)) {
      expect([name, taken.has(name), grammarId(name)]).toEqual([name, false, id]);
    }
    const written = ['c++', 'objective-c', 'golang', 'rs', 'console', 'zsh', 'ps1', 'proto', 'tf', 'jsonc', 'python3'];
    const more = ['postgresql', 'mysql', 'bat', 'cmd', 'clj', 'ex', 'erl', 'pl', 'cc', 'hpp', 'c#'];
    const others = ['vue', 'svelte', 'gql', 'pgsql', 'cuda', 'delphi', 'asm', 'x86asm', 'nasm'];
    expect([...written, ...more, ...others].map(grammarId)).toEqual([
      ...['cpp', 'objectivec', 'go', 'rust', 'shell-session', 'bash', 'powershell', 'protobuf', 'hcl', 'json', 'python'],
      ...['sql', 'sql', 'batch', 'batch', 'clojure', 'elixir', 'erlang', 'perl', 'cpp', 'cpp', 'csharp'],
      ...['markup', 'markup', 'graphql', 'sql', 'cpp', 'pascal', 'nasm', 'nasm', 'nasm'],
    ]);
  });

  it.each(['text', 'plain', '', 'js-extras', 'constructor', '__proto__', 'toString', 'no-such-grammar'])(
    'has no grammar for %j',
    (name) => {
      expect(grammarId(name)).toBeNull();
    },
  );
});
