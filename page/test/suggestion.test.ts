import { describe, expect, it } from 'vitest';
import { splitSuggestion, type SuggestionPart } from '../src/suggestion';

const text = (content: string): SuggestionPart => ({ kind: 'text', content });
const code = (lang: string, content: string): SuggestionPart => ({ kind: 'code', lang, content });
const diagram = (content: string): SuggestionPart => ({ kind: 'mermaid', content });

describe('splitSuggestion', () => {
  const cases: [string, string, string, SuggestionPart[]][] = [
    ['empty text', '', 'Python', []],
    ['prose only keeps its line breaks', 'one\ntwo\n', 'Python', [text('one\ntwo\n')]],
    [
      'sentence then a Python fence',
      'Use a set.\n```Python\nx = set()\n```',
      'Python',
      [text('Use a set.\n'), code('python', 'x = set()\n')],
    ],
    ['fence without info word takes the picked language', '```\nint x;\n```', 'C++', [code('cpp', 'int x;\n')]],
    ['picked language outside the table gives text', '```\nx\n```', 'Cobol', [code('text', 'x\n')]],
    ['mermaid in any case is a diagram', '```MerMaid\ngraph TD\nA-->B\n```', 'Python', [diagram('graph TD\nA-->B\n')]],
    ['info word with + and - and _', '```c++_x-1\nq\n```', 'Python', [code('c++_x-1', 'q\n')]],
    ['empty body', '```go\n```after', 'Python', [code('go', ''), text('after')]],
    [
      'closing marks mid-line, rest of the line is prose',
      '```js\na()``` then\nmore',
      'Python',
      [code('js', 'a()'), text(' then\nmore')],
    ],
    [
      'open fence while streaming stays prose',
      'Intro\n```python\ndef f():\n    return',
      'Python',
      [text('Intro\n```python\ndef f():\n    return')],
    ],
    [
      'an info string runs to the end of its line; its first word names the language',
      '```C#\nvar x;\n```\nnext\n```python {1,3}\nx = 1\n```\nend',
      'Go',
      [code('c#', 'var x;\n'), text('\nnext\n'), code('python', 'x = 1\n'), text('\nend')],
    ],
    ['spaces around the info string', '```  py \r\nx\n```', 'Python', [code('py', 'x\n')]],
    ['an info string of spaces takes the picked language', '``` \nx\n```', 'Rust', [code('rust', 'x\n')]],
    ['mermaid with attributes is a diagram', '```mermaid title="A"\ngraph LR\n```', 'Python', [diagram('graph LR\n')]],
    [
      'an info string with a backtick does not open; the closing marks open a block instead',
      'a ```x`y\nb\n```\nnext\n```',
      'Go',
      [text('a ```x`y\nb\n'), code('go', 'next\n')],
    ],
    [
      'an open fence with an info string stays prose while streaming',
      'Intro\n```c# (net8)\nvar x',
      'Python',
      [text('Intro\n```c# (net8)\nvar x')],
    ],
    [
      'two blocks with prose between and after',
      'A\n```sql\nSELECT 1;\n```\nB\n```mermaid\ngraph LR\n```\nC',
      'Python',
      [text('A\n'), code('sql', 'SELECT 1;\n'), text('\nB\n'), diagram('graph LR\n'), text('\nC')],
    ],
    ['four backticks open at the second', '````py\nx\n```', 'Python', [text('`'), code('py', 'x\n')]],
  ];
  it.each(cases)('%s', (_name, input, lang, want) => {
    expect(splitSuggestion(input, lang)).toEqual(want);
  });
});
