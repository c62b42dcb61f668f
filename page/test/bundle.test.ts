import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import type { Refractor } from 'refractor/core';
import { describe, expect, it, vi } from 'vitest';
import { registrationOrder } from '../grammars';

// Each grammar loaded on demand by a fresh page gives the tokens of the highlighter's full bundle,
// whatever it embeds or others add to it. The bundle is registered in its own order, except that
// the keyword marks come right after JavaScript (the page wants them in every grammar built on it).

const LIB = join(__dirname, '..', 'node_modules', 'refractor', 'lib');

// Touches what the grammars embed or others add to them: markup's style, script and event
// attributes, CSS units and colours, doc comments, tagged templates, regular expressions, front
// matter, C's extra keywords, and a class name after "new".
const SAMPLE = `---
title: x
---
<!doctype html>
<div class="a" style="color: #fff; width: 10px" onclick="go(1)">&amp; text</div>
<style>a > b:hover { margin: 1.5em 0; color: rgba(1, 2, 3, .5); }</style>
<script>const s = /a+b/gi.test(x); if (s) return css\`a { top: 0 }\`;</script>
/** Adds two numbers.
 * @param {number} a the first
 * @returns {number} {@link Foo}
 */
/// <summary>Says <c>hi</c></summary>
# Heading *em* \`code\`
const q = sql\`SELECT * FROM t\`; const h = html\`<b>\${x}</b>\`;
new Foo.Bar(); catch (Error e) { cilk_spawn f(); cl_int n = CL_SUCCESS; }
<?php echo $x; ?> {{ name }} <%= y %> {% if a %}
def f(x): return x + 1  # done
SELECT id FROM users WHERE name = 'a';
`;

// A grammar as plain data: patterns as text, shared parts by their first path.
function shape(grammar: unknown): string {
  const seen = new Map<object, string>();
  const walk = (v: unknown, path: string): unknown => {
    if (v instanceof RegExp) return `/${v.source}/${v.flags}`;
    if (typeof v === 'function') return 'function';
    if (typeof v !== 'object' || v === null) return v;
    const known = seen.get(v);
    if (known !== undefined) return { $ref: known };
    seen.set(v, path);
    if (Array.isArray(v)) return v.map((x, i) => walk(x, `${path}/${i}`));
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x, `${path}/${k}`)]));
  };
  return JSON.stringify(walk(grammar, ''));
}

interface Seen {
  shape: string;
  tokens: string;
}

// Highlighting merges a grammar's "rest" into it, so every shape is taken before any highlighting.
function look(refractor: Refractor, ids: string[]): Record<string, Seen> {
  const shapes = ids.map((id) => shape(refractor.languages[id]));
  return Object.fromEntries(ids.map((id, i) => [id, { shape: shapes[i], tokens: JSON.stringify(refractor.highlight(SAMPLE, id)) }]));
}

async function fullBundle(): Promise<{ ids: string[]; seen: Record<string, Seen> }> {
  vi.resetModules();
  const { refractor } = await import('refractor/core');
  const order = registrationOrder(await readFile(join(LIB, 'all.js'), 'utf8'));
  for (const f of order) refractor.register((await import(/* @vite-ignore */ `refractor/${f}`)).default);
  const ids = order.filter((f) => refractor.registered(f));
  return { ids, seen: look(refractor, ids) };
}

describe('grammars loaded on demand', () => {
  it('give the full bundle’s grammar and tokens, each in a fresh page', { timeout: 120_000 }, async () => {
    const full = await fullBundle();
    expect(full.ids.length).toBeGreaterThan(280);
    const differ: string[] = [];
    for (const id of full.ids) {
      vi.resetModules();
      const { loadGrammar } = await import('../src/highlight');
      const { refractor } = await import('refractor/core');
      await loadGrammar(id);
      const mine = look(refractor, [id])[id];
      if (mine.shape !== full.seen[id].shape) differ.push(`${id} (grammar)`);
      else if (mine.tokens !== full.seen[id].tokens) differ.push(`${id} (tokens)`);
    }
    expect(differ).toEqual([]);
  });
});
