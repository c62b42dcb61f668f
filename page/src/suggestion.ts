import { HIGHLIGHTER_IDS } from './config';

export interface SuggestionPart {
  kind: 'text' | 'code' | 'mermaid';
  content: string;
  lang?: string;
}

// Three backticks, an info string (the rest of the line, without backticks), a line feed, then
// the shortest body up to the next three backticks. A fence still open while the answer streams
// does not match and stays prose.
const FENCE = /```([^`\n]*)\n([\s\S]*?)```/g;

// The language an info string names: its first word, lower-cased ("c#" of "C#", "python" of
// "python {1,3}").
function infoLanguage(info: string): string {
  return info.trim().split(/\s+/, 1)[0].toLowerCase();
}

export function splitSuggestion(text: string, codingLanguage: string): SuggestionPart[] {
  const parts: SuggestionPart[] = [];
  let pos = 0;
  for (const m of text.matchAll(FENCE)) {
    const start = m.index;
    if (start > pos) parts.push({ kind: 'text', content: text.slice(pos, start) });
    const info = infoLanguage(m[1]);
    const body = m[2];
    if (info === 'mermaid') {
      parts.push({ kind: 'mermaid', content: body });
    } else {
      parts.push({ kind: 'code', lang: info || HIGHLIGHTER_IDS[codingLanguage] || 'text', content: body });
    }
    pos = start + m[0].length;
  }
  if (pos < text.length) parts.push({ kind: 'text', content: text.slice(pos) });
  return parts;
}
