import { HIGHLIGHTER_IDS } from './config';

export interface SuggestionPart {
  kind: 'text' | 'code' | 'mermaid';
  content: string;
  lang?: string;
}

// Fenced code as CommonMark has it, read line by line: an opening line holds, after its
// indentation, three or more backticks or tildes and an info string (no backtick in a backtick
// fence's); the block closes at the first later line that holds, after indentation, a run of the
// same character at least as long, and nothing but spaces after it. A fence still open while the
// answer streams is no fence and stays prose.
const OPENING = /^( *)(`{3,}|~{3,})(.*)$/;
const CLOSING = /^( *)(`{3,}|~{3,})[ \t]*$/;
// A list item's first line: its marker and the spaces after it fix where its content starts.
const LIST_ITEM = /^( *)([-+*]|\d{1,9}[.)])( *)(.?)/;

// CommonMark allows a fence three spaces in from where its container's content starts.
const FENCE_INDENT = 3;

// The language an info string names: its first word, lower-cased, up to a colon ("c#" of "C#",
// "python" of "python {1,3}" and of "python:main.py").
function infoLanguage(info: string): string {
  return info.trim().split(/\s+/, 1)[0].split(':', 1)[0].toLowerCase();
}

interface Fence {
  char: string;
  length: number;
  indent: number;
  // how far in a closing line may stand
  limit: number;
  info: string;
}

// Where the content of the list items open at this line starts, innermost last. Models indent a
// fence under "1. Do this:" to the item's content; so far in a fence opens and closes, and that
// indentation comes off its body.
class ListItems {
  private contents: number[] = [];

  // The deepest indentation an opening fence may have on this line.
  limit(): number {
    return (this.contents.at(-1) ?? 0) + FENCE_INDENT;
  }

  // Follows a line that is not part of a block.
  see(line: string): void {
    const indent = line.length - line.trimStart().length;
    if (indent === line.length) return; // a blank line ends no item
    this.close(indent);
    const item = LIST_ITEM.exec(line);
    if (item && (item[3] !== '' || item[4] === '')) {
      // One to four spaces after the marker set the content's start; more mean indented content.
      const gap = item[4] === '' || item[3].length > 4 ? 1 : item[3].length;
      this.contents.push(item[1].length + item[2].length + gap);
    }
  }

  // Items whose content starts farther in than this line have ended.
  private close(indent: number): void {
    while (this.contents.length > 0 && this.contents.at(-1)! > indent) this.contents.pop();
  }
}

function opening(line: string, lists: ListItems): Fence | null {
  const m = OPENING.exec(line);
  if (!m) return null;
  const [, indent, run, info] = m;
  const limit = lists.limit();
  if (indent.length > limit || (run[0] === '`' && info.includes('`'))) return null;
  return { char: run[0], length: run.length, indent: indent.length, limit, info };
}

function closes(line: string, fence: Fence): boolean {
  const m = CLOSING.exec(line);
  return m !== null && m[1].length <= fence.limit && m[2][0] === fence.char && m[2].length >= fence.length;
}

// A body line without the opening line's indentation (no more than it has).
function unindent(line: string, indent: number): string {
  let i = 0;
  while (i < indent && line[i] === ' ') i++;
  return line.slice(i);
}

export function splitSuggestion(text: string, codingLanguage: string): SuggestionPart[] {
  const parts: SuggestionPart[] = [];
  const lists = new ListItems();
  // Each line without its line ending ("\n" or "\r\n").
  const lines: { start: number; end: number; text: string }[] = [];
  for (let start = 0; start <= text.length; ) {
    const feed = text.indexOf('\n', start);
    const next = feed === -1 ? text.length : feed;
    const end = feed > start && text[feed - 1] === '\r' ? feed - 1 : next;
    lines.push({ start, end, text: text.slice(start, end) });
    start = next + 1;
  }

  let pos = 0;
  for (let i = 0; i < lines.length; i++) {
    const fence = opening(lines[i].text, lists);
    if (!fence) {
      lists.see(lines[i].text);
      continue;
    }
    let close = i + 1;
    while (close < lines.length && !closes(lines[close].text, fence)) close++;
    // Not closed yet: the rest is that block's body still arriving, and shows as it stands.
    if (close === lines.length) break;
    if (lines[i].start > pos) parts.push({ kind: 'text', content: text.slice(pos, lines[i].start) });
    const body = lines
      .slice(i + 1, close)
      .map((l) => unindent(l.text, fence.indent) + '\n')
      .join('');
    const lang = infoLanguage(fence.info);
    if (lang === 'mermaid') {
      parts.push({ kind: 'mermaid', content: body });
    } else {
      parts.push({ kind: 'code', lang: lang || HIGHLIGHTER_IDS[codingLanguage] || 'text', content: body });
    }
    // The closing line's line ending belongs to the prose after the block.
    pos = lines[close].end;
    i = close;
  }
  if (pos < text.length) parts.push({ kind: 'text', content: text.slice(pos) });
  return parts;
}
