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
new Foo.Bar(); catch (Error e) { cilk_spawn f(); cl_int n = CL_SUCCESS; cl::Buffer b(ctx); }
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

interface Bundle {
  ids: string[];
  seen: Record<string, Seen>;
}

let bundle: Promise<Bundle> | undefined;

function fullBundle(): Promise<Bundle> {
  bundle ??= registerAll();
  return bundle;
}

async function registerAll(): Promise<Bundle> {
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

  // A page highlights each block as it comes, so the grammars of earlier blocks are in place, and
  // some already extended, when a later block loads its own. Lists the grammars that differ from
  // the bundle when they are loaded and once all are.
  async function tokensInOnePage(order: string[]): Promise<{ onLoad: string[]; atEnd: string[] }> {
    const full = await fullBundle();
    vi.resetModules();
    const { loadGrammar } = await import('../src/highlight');
    const { refractor } = await import('refractor/core');
    const differs = (id: string) => JSON.stringify(refractor.highlight(SAMPLE, id)) !== full.seen[id].tokens;
    const onLoad: string[] = [];
    for (const id of order) {
      await loadGrammar(id);
      if (differs(id)) onLoad.push(id);
    }
    return { onLoad, atEnd: order.filter(differs) };
  }

  it.each([
    ['css', 'markup'],
    ['c', 'cpp'],
    ['fsharp', 'csharp'],
  ])('give %s then %s the full bundle’s tokens in one page', async (...order) => {
    expect(await tokensInOnePage(order)).toEqual({ onLoad: [], atEnd: [] });
  });

  // Backwards, each grammar loads after those that build on it or add to it; shuffled, they mix.
  it.each(['backwards', 'shuffled'])('give every grammar the full bundle’s tokens whatever came before, %s', { timeout: 120_000 }, async (how) => {
    const order = [...(await fullBundle()).ids].reverse();
    if (how === 'shuffled') {
      let seed = 24;
      for (let i = order.length - 1; i > 0; i--) {
        seed = (seed * 48271) % 2147483647;
        const j = seed % (i + 1);
        [order[i], order[j]] = [order[j], order[i]];
      }
    }
    expect(await tokensInOnePage(order)).toEqual({ onLoad: [], atEnd: [] });
  });
});
