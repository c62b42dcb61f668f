// Syntax highlighting with grammars fetched the first time a block needs them.
import { refractor } from 'refractor/core';
import type { Syntax } from 'refractor/core';
import { aliases, extensions, files, uses } from 'virtual:grammars';
import type { Element, Root, RootContent } from 'hast';
import { h, type ComponentChild } from 'preact';
import { FENCE_NAMES } from './config';

const ORDER = new Map(Object.keys(files).map((f, i) => [f, i]));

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
  const list = [...seen].sort((a, b) => ORDER.get(a)! - ORDER.get(b)!);
  needs.set(id, list);
  return list;
}

const pending = new Map<string, Promise<void>>();
const applied = new Set<string>();

export function grammarLoaded(id: string): boolean {
  return filesFor(id).every((f) => applied.has(f));
}

export function loadGrammar(id: string): Promise<void> {
  let p = pending.get(id);
  if (!p) {
    const needed = filesFor(id);
    p = Promise.all(needed.map((f) => files[f]())).then((modules) => {
      modules.forEach((m, i) => register(needed[i], m.default));
    });
    pending.set(id, p);
    // A failed fetch may be retried by a later block.
    p.catch(() => pending.delete(id));
  }
  return p;
}

function register(file: string, syntax: Syntax): void {
  // The highlighter skips a grammar it already has, but not an extension of another grammar,
  // which would add its rules a second time.
  if (applied.has(file)) return;
  refractor.register(syntax);
  applied.add(file);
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
