// Syntax highlighting with grammars fetched the first time a block needs them.
import { refractor } from 'refractor/core';
import type { Syntax } from 'refractor/core';
import { additions, aliases, extensions, files, uses } from 'virtual:grammars';
import type { Element, Root, RootContent } from 'hast';
import { h, type ComponentChild } from 'preact';
import { FENCE_NAMES } from './config';

const ORDER = new Map(Object.keys(files).map((f, i) => [f, i]));
const byOrder = (a: string, b: string) => ORDER.get(a)! - ORDER.get(b)!;

// The grammar id for a fence's language name: a name models write, an id or an alias.
export function grammarId(lang: string): string | null {
  const name = Object.hasOwn(FENCE_NAMES, lang) ? FENCE_NAMES[lang] : lang;
  const id = Object.hasOwn(files, name) ? name : Object.hasOwn(aliases, name) ? aliases[name] : undefined;
  return id !== undefined && Object.hasOwn(files, id) && !extensions.includes(id) ? id : null;
}

const needs = new Map<string, string[]>();

// Every file a grammar needs to give the full bundle's tokens, in the order of registration.
function filesFor(id: string): string[] {
  const known = needs.get(id);
  if (known) return known;
  const seen = new Set<string>();
  const visit = (f: string) => {
    if (seen.has(f)) return;
    seen.add(f);
    for (const u of uses[f] ?? []) visit(u);
  };
  visit(id);
  const list = [...seen].sort(byOrder);
  needs.set(id, list);
  return list;
}

const pending = new Map<string, Promise<void>>();
// Every file registered so far, with its syntax, so the set can be registered again.
const registered = new Map<string, Syntax>();

export function grammarLoaded(id: string): boolean {
  return filesFor(id).every((f) => registered.has(f));
}

export function loadGrammar(id: string): Promise<void> {
  let p = pending.get(id);
  if (!p) {
    const needed = filesFor(id);
    p = Promise.all(needed.map((f) => files[f]())).then((modules) => {
      register(modules.map((m, i) => [needed[i], m.default]));
    });
    pending.set(id, p);
    // A failed fetch may be retried by a later block.
    p.catch(() => pending.delete(id));
  }
  return p;
}

// What the highlighter holds before any grammar is registered.
const startLanguages = new Set(Object.keys(refractor.languages));
// Grammars add hooks to the highlighter's Prism core, which its types do not show.
const hooks = (refractor as unknown as { hooks: { all: Record<string, unknown[]> } }).hooks.all;
const startHooks = Object.entries(hooks).map(([name, list]) => [name, [...list]] as const);

// What a file changes as it registers: its own grammar and those it adds to.
const writes = new Map<string, string[]>(Object.keys(files).map((f) => [f, [f]]));
for (const [base, adders] of Object.entries(additions)) for (const f of adders) writes.get(f)!.push(base);

// Whether registering `a` before or after `b` may make a difference: one changes a grammar that
// the other changes or depends on (a grammar holds copies of and references to what it needs).
function entangled(a: string, b: string): boolean {
  const meets = (changed: string[], other: string) =>
    changed.some((g) => writes.get(other)!.includes(g) || filesFor(other).includes(g));
  return meets(writes.get(a)!, b) || meets(writes.get(b)!, a);
}

// Grammars change one another as they register: a file that adds to another grammar (CSS to
// markup's <style>, OpenCL to C++, doc comments to C#) does so only if that grammar is already
// there, and a grammar that copies another copies whatever has been added to it so far. So the
// highlighter holds the full bundle's grammars only while its files were registered in the
// bundle's order. New files are added after the registered ones when none of them is entangled
// with a registered file that the bundle registers after it; otherwise every file is registered
// again, in order, from an empty highlighter.
function register(fetched: [string, Syntax][]): void {
  const fresh = fetched.filter(([f]) => !registered.has(f));
  if (fresh.length === 0) return;
  const apart = [...registered.keys()].every((g) => fresh.every(([f]) => ORDER.get(f)! > ORDER.get(g)! || !entangled(f, g)));
  for (const [f, syntax] of fresh) registered.set(f, syntax);
  if (!apart) clearHighlighter();
  const list = apart ? fresh.map(([f]) => f) : [...registered.keys()];
  for (const f of list.sort(byOrder)) refractor.register(registered.get(f)!);
}

function clearHighlighter(): void {
  for (const name of Object.keys(refractor.languages)) {
    if (!startLanguages.has(name)) delete refractor.languages[name];
  }
  for (const name of Object.keys(hooks)) delete hooks[name];
  for (const [name, list] of startHooks) hooks[name] = [...list];
}

function toVNode(node: RootContent, key: number): ComponentChild {
  if (node.type === 'text') return node.value;
  if (node.type !== 'element') return null;
  const el = node as Element;
  const cls = el.properties?.className;
  const className = Array.isArray(cls) ? cls.join(' ') : typeof cls === 'string' ? cls : undefined;
  return h(el.tagName, { key, class: className }, el.children.map(toVNode));
}

// Highlighted tokens of `code`, or null when the grammar is not loaded yet.
export function highlightTokens(code: string, id: string): ComponentChild[] | null {
  if (!grammarLoaded(id)) return null;
  const root: Root = refractor.highlight(code, id);
  return root.children.map(toVNode);
}
