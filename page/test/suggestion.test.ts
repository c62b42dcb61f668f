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
    ['empty body', '```go\n```\nafter', 'Python', [code('go', ''), text('\nafter')]],
    ['closing marks mid-line close nothing', '```js\na()``` then\nmore', 'Python', [text('```js\na()``` then\nmore')]],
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
    ['three backticks do not close four', '````py\nx\n```', 'Python', [text('````py\nx\n```')]],
    [
      'a fence indented under a list item loses that indentation, no more than a line has',
      '1. Define the helper:\n   ```python\n   def f(x):\n       return x * 2\n  y = 1\n   ```\n2. Call it.',
      'Go',
      [text('1. Define the helper:\n'), code('python', 'def f(x):\n    return x * 2\ny = 1\n'), text('\n2. Call it.')],
    ],
    [
      'a fence in a nested list item, closed at any depth the item allows',
      '- Steps\n  - Run:\n     ```sh\n     npm test\n    ```\n',
      'Go',
      [text('- Steps\n  - Run:\n'), code('sh', 'npm test\n'), text('\n')],
    ],
    ['up to three spaces in at the top level', '   ```py\n   x\n```', 'Go', [code('py', 'x\n')]],
    ['four spaces in at the top level open nothing', '    ```py\n    x\n    ```', 'Go', [text('    ```py\n    x\n    ```')]],
    [
      'a list item ends where a line starts farther out than its content',
      '1. One:\nBack out.\n     ```py\nx\n     ```',
      'Go',
      [text('1. One:\nBack out.\n     ```py\nx\n     ```')],
    ],
    [
      'four backticks hold a block of three',
      '````markdown\n```python\nx = 1\n```\n````\nafter',
      'Go',
      [code('markdown', '```python\nx = 1\n```\n'), text('\nafter')],
    ],
    ["three backticks inside a line of code", "```python\nmd = '```'\nprint(md)\n```", 'Go', [code('python', "md = '```'\nprint(md)\n")]],
    [
      'triple backticks inside a sentence open nothing',
      'Run ```npm install``` first, then:\n```bash\nnpm test\n```',
      'Go',
      [text('Run ```npm install``` first, then:\n'), code('bash', 'npm test\n')],
    ],
    ['tildes, with backticks in the info string and the body', '~~~js `x`\nlet a = `b`;\n~~~', 'Go', [code('js', 'let a = `b`;\n')]],
    [
      'a closing line has the same character, at least as many, and only spaces after',
      '~~~~\n```\n~~~\n~~~~ x\n~~~~~  \t\nafter',
      'Go',
      [code('go', '```\n~~~\n~~~~ x\n'), text('\nafter')],
    ],
    ['a closing line four spaces in closes nothing', '```js\na\n    ```\n```', 'Go', [code('js', 'a\n    ```\n')]],
    [
      'while a block is open, fences in what follows open nothing',
      '````md\n```python\nx\n```\n',
      'Go',
      [text('````md\n```python\nx\n```\n')],
    ],
    ['the word before a colon names the language', '```python:main.py\nx = 1\n```', 'Go', [code('python', 'x = 1\n')]],
    ['line ends with carriage returns', '```js\r\na\r\n```\r\nb', 'Go', [code('js', 'a\n'), text('\r\nb')]],
  ];
  it.each(cases)('%s', (_name, input, lang, want) => {
    expect(splitSuggestion(input, lang)).toEqual(want);
  });
});
