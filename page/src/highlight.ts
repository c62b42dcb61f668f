// Syntax highlighting with grammars fetched the first time a block needs them.
import { refractor } from 'refractor/core';
import { aliases, loaders } from 'virtual:grammars';
import type { Element, Root, RootContent } from 'hast';
import { h, type ComponentChild } from 'preact';

export function grammarId(lang: string): string | null {
  const id = Object.hasOwn(loaders, lang) ? lang : aliases[lang];
  return id && Object.hasOwn(loaders, id) ? id : null;
}

const pending = new Map<string, Promise<void>>();
const applied = new Set<string>();

export function grammarLoaded(id: string): boolean {
  return refractor.registered(id);
}

export function loadGrammar(id: string): Promise<void> {
  let p = pending.get(id);
  if (!p) {
    p = loaders[id]().then((syntaxes) => {
      for (const s of syntaxes) {
        // The highlighter skips a grammar it already has, but not an extension of another
        // grammar, which would add its rules a second time.
        if (applied.has(s.displayName)) continue;
        refractor.register(s);
        applied.add(s.displayName);
      }
    });
    pending.set(id, p);
    // A failed fetch may be retried by a later block.
    p.catch(() => pending.delete(id));
  }
  return p;
}

function toVNode(node: RootContent, key: number): ComponentChild {
  if (node.type === 'text') return node.value;
  if (node.type !== 'element') return null;
  const el = node as Element;
  const cls = el.properties?.className;
  const className = Array.isArray(cls) ? cls.join(' ') : typeof cls === 'string' ? cls : undefined;
  return h(el.tagName, { key, class: className }, el.children.map(toVNode));
}

// Highlighted tokens of `code`, or null when the grammar is not registered yet.
export function highlightTokens(code: string, id: string): ComponentChild[] | null {
  if (!refractor.registered(id)) return null;
  const root: Root = refractor.highlight(code, id);
  return root.children.map(toVNode);
}
