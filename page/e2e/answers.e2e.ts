import type { Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, charX, until, PAGE_URL, screenshot, serve, type Served } from './browser';
import { engineBinary, freePort, needBuild, RealEngine, skipWithoutBuild } from './engine';
import { OpenAIStandin, openaiStandinBinary } from './openai';

// Answers written the way chat models write them, streamed by the real engine from the OpenAI
// stand-in and shown in a fresh page each (so no grammar is loaded before).
const binary = engineBinary();
const openaiBinary = openaiStandinBinary();
const skip = skipWithoutBuild(binary, 'quorvin', 'answers.e2e.ts') || skipWithoutBuild(openaiBinary, 'openai-standin', 'answers.e2e.ts');

// The page's choice: a wide diagram keeps at least this share of its natural size.
const DIAGRAM_MIN_SCALE = 0.7;
const UNIT = 'rgb(181, 206, 168)';
const CONTROL_FLOW = 'rgb(197, 134, 192)';

let openai: OpenAIStandin;
let engine: RealEngine;
let served: Served;
let page: Page | undefined;

const fence = (lang: string, body: string) => '```' + lang + '\n' + body + '\n```\n';

// Opens a fresh page once the stand-in answers every question with `content`, and waits until
// the whole answer shows (its last line, which differs from test to test).
async function answered(content: string): Promise<Page> {
  await openai.script({ chat: [{ content }] });
  page = await served.context.newPage();
  await page.goto(PAGE_URL);
  const last = content.slice(content.lastIndexOf('\n') + 1);
  const prose = page.locator('.suggestion-prose');
  await until(async () => (await prose.count()) > 0 && ((await prose.last().textContent()) ?? '').endsWith('\n' + last), true, 30_000);
  return page;
}

const texts = (l: Locator) => l.allTextContents();
const direction = (l: Locator) => l.evaluate((e) => getComputedStyle(e).direction);

describe.skipIf(skip)('answers from the real engine', () => {
  beforeAll(async () => {
    openai = new OpenAIStandin(needBuild(openaiBinary, 'openai-standin'));
    await openai.start();
    engine = new RealEngine(needBuild(binary, 'quorvin'), await freePort());
    await engine.start(true, openai.env());
    served = await serve(await buildPage(engine.port));
  });

  afterAll(async () => {
    await served?.close();
    await engine?.dispose();
    await openai?.dispose();
  });

  afterEach(async () => {
    await page?.close();
    page = undefined;
  });

  it('lays out Arabic prose right to left, line by line, and code left to right', async () => {
    const arabic = 'الخطوة 1: أستخدم Redis للتخزين المؤقت (cache).';
    const second = 'ثم أشرح المقايضة.';
    const p = await answered(
      arabic + '\n' + fence('python', 'cache = {}') + 'First in English.\n' + second + '\nDone.',
    );
    const prose = p.locator('.suggestion-prose');
    expect(await texts(prose)).toEqual([arabic + '\n', '\nFirst in English.\n' + second + '\nDone.']);
    expect([await direction(prose.nth(0)), await direction(prose.nth(1))]).toEqual(['rtl', 'ltr']);
    expect(await direction(p.locator('.code-block-wrap pre'))).toBe('ltr');
    // Its first letter at the right, its full stop at the far left.
    expect(await charX(p, '.suggestion-prose', 0, 0)).toBeGreaterThan(await charX(p, '.suggestion-prose', 0, arabic.length - 1));
    // An Arabic line inside an English paragraph: right to left too.
    const at = '\nFirst in English.\n'.length;
    expect(await charX(p, '.suggestion-prose', 1, at)).toBeGreaterThan(await charX(p, '.suggestion-prose', 1, at + second.length - 1));
    await screenshot(p, 'arabic-answer');
  });

  it('takes each line’s direction from most of its letters, not its first one, at 800 and 360 px', async () => {
    const latinFirst = 'Redis هو مخزن بيانات في الذاكرة يُستخدم للتخزين المؤقت، ويجعل القراءة المتكررة أسرع بكثير من قاعدة البيانات.';
    const arabicFirst = 'كاش is what I would put in front of the database.';
    const p = await answered(latinFirst + '\n' + fence('python', 'cache = {}') + arabicFirst + '\nDone.');
    const prose = p.locator('.suggestion-prose');
    // The direction of the element that holds the Arabic-first line's text.
    const lineDirection = () =>
      prose.nth(1).evaluate((el, text) => {
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (node.textContent!.includes(text)) return getComputedStyle(node.parentElement!).direction;
        }
        return 'missing';
      }, arabicFirst);
    for (const width of [800, 360]) {
      await p.setViewportSize({ width, height: 864 });
      expect([width, await direction(prose.nth(0)), await lineDirection()]).toEqual([width, 'rtl', 'ltr']);
      // "Redis" at the right, the full stop at the far left; the Arabic word at the left.
      expect(await charX(p, '.suggestion-prose', 0, 0)).toBeGreaterThan(await charX(p, '.suggestion-prose', 0, latinFirst.length - 1));
      expect(await charX(p, '.suggestion-prose', 1, 1)).toBeLessThan(await charX(p, '.suggestion-prose', 1, arabicFirst.length));
      // Every line of the wrapped paragraph ends at the box's right edge.
      const ends = await prose.nth(0).evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const right = el.getBoundingClientRect().right;
        const lines = new Map<number, number>();
        for (const r of range.getClientRects()) {
          if (r.width > 0) lines.set(Math.round(r.top), Math.max(lines.get(Math.round(r.top)) ?? 0, r.right));
        }
        return [...lines.values()].map((r) => Math.abs(right - r) < 2);
      });
      expect(ends.length).toBeGreaterThan(width === 360 ? 2 : 0);
      expect(ends.every(Boolean)).toBe(true);
    }
    await screenshot(p, 'latin-first-arabic');
  });

  it('opens fences named as models name them, highlights them, and keeps the prose after them prose', async () => {
    const blocks: [string, string, string][] = [
      ['c#', 'csharp', 'var xs = new List<int> { 1, 2 };'],
      ['python {1,3}', 'python', 'def f(x):\n    return x'],
      ['c++', 'cpp', '#include <vector>\nint main() { return 0; }'],
      ['C#', 'csharp', 'public class A { }'],
      ['golang', 'go', 'func main() { fmt.Println("hi") }'],
      ['rs', 'rust', 'fn main() { let x = 1; }'],
      ['ps1', 'powershell', 'Get-ChildItem | Where-Object { $_.Length -gt 1 }'],
      ['tf', 'hcl', 'resource "aws_s3_bucket" "b" {\n  bucket = "x"\n}'],
      ['postgresql', 'sql', 'SELECT id FROM users WHERE id = 1;'],
      ['zsh', 'bash', 'for f in *.log; do echo "$f"; done'],
      ['jsonc', 'json', '{ "a": 1 }'],
      ['vue', 'markup', '<template><p class="a">{{ msg }}</p></template>'],
      ['svelte', 'markup', '<script>let n = 0;</script>\n<button on:click={inc}>{n}</button>'],
      ['gql', 'graphql', 'query { user(id: 1) { name } }'],
      ['pgsql', 'sql', 'SELECT now();'],
      ['cuda', 'cpp', '__global__ void add(int *a) { a[0] = 1; }'],
      ['delphi', 'pascal', "begin\n  WriteLn('hi');\nend."],
      ['asm', 'nasm', 'mov eax, 1'],
      ['x86asm', 'nasm', 'mov ebx, 0x10'],
      ['nasm', 'nasm', 'int 0x80'],
      ['python:main.py', 'python', 'print("hi")'],
    ];
    const p = await answered(blocks.map(([lang, , body], i) => `Step ${i + 1}:\n` + fence(lang, body)).join('') + 'That is all.');
    expect(await texts(p.locator('.suggestion-prose'))).toEqual([
      'Step 1:\n',
      ...blocks.slice(1).map((_, i) => `\nStep ${i + 2}:\n`),
      '\nThat is all.',
    ]);
    const code = p.locator('.code-block-wrap code');
    for (const [i, [lang, id, body]] of blocks.entries()) {
      const c = code.nth(i);
      await until(async () => [lang, await c.getAttribute('class'), (await c.locator('.token').count()) > 0], [lang, 'language-' + id, true]);
      expect(await c.textContent()).toBe(body + '\n');
    }
    await screenshot(p, 'fence-names');
  });

  it('copies code fenced under a numbered step as it runs, and keeps fences as they are written', async () => {
    const p = await answered(
      [
        '1. Define the helper:',
        '   ```python',
        '   def f(x):',
        '       fence = "```"',
        '       return fence * x',
        '   ```',
        '2. Show the Markdown for it:',
        '````markdown',
        '```python',
        'f(1)',
        '```',
        '````',
        'Run ```npm install``` first, then:',
        '~~~bash',
        'npm test',
        '~~~',
        'That is all.',
      ].join('\n'),
    );
    expect(await texts(p.locator('.suggestion-prose'))).toEqual([
      '1. Define the helper:\n',
      '\n2. Show the Markdown for it:\n',
      '\nRun ```npm install``` first, then:\n',
      '\nThat is all.',
    ]);
    const code = p.locator('.code-block-wrap code');
    expect(await texts(code)).toEqual(['def f(x):\n    fence = "```"\n    return fence * x\n', '```python\nf(1)\n```\n', 'npm test\n']);
    expect(await code.evaluateAll((els) => els.map((e) => e.className))).toEqual(['language-python', 'language-markdown', 'language-bash']);
    await p.locator('.code-copy-btn').first().click();
    await until(() => p.locator('.code-copy-btn').first().textContent(), 'Copied!');
    expect(await p.evaluate(() => navigator.clipboard.readText())).toBe('def f(x):\n    fence = "```"\n    return fence * x\n');
    await screenshot(p, 'list-fences');
  });

  // After a CSS block the CSS grammar is in place before the HTML block's markup arrives.
  it.each([
    ['first', ''],
    ['after a CSS block', fence('css', 'h1 { color: red; }') + 'Then the page:\n'],
  ])('highlights the style and script of an HTML block that comes %s', async (_when, before) => {
    const p = await answered(
      before +
        fence(
          'html',
          [
            '<style>body { margin: 0; color: #333; }</style>',
            '<div style="padding: 4px" onclick="go(1)">Hi</div>',
            '<script>const n = 1; if (n) show(n);</script>',
          ].join('\n'),
        ) +
        'That is the page.',
    );
    const code = p.locator('code.language-markup');
    await until(() => code.locator('.token.tag').count().then((n) => n > 0), true);
    expect(await texts(code.locator('.token.selector'))).toEqual(['body']);
    expect(await texts(code.locator('.token.property'))).toEqual(['margin', 'color', 'padding']);
    expect(await texts(code.locator('.token.function'))).toEqual(['go', 'show']);
    expect(await texts(code.locator('.token.keyword'))).toEqual(['const', 'if']);
    expect(await direction(code)).toBe('ltr');
    expect(await code.locator('.token.keyword', { hasText: 'if' }).evaluate((e) => getComputedStyle(e).color)).toBe(CONTROL_FLOW);
    await screenshot(p, 'html-block');
  });

  it('marks CSS numbers, units and colours', async () => {
    const p = await answered(fence('css', '.card > h2:hover { margin: 1.5em 0 10px; color: #ff8800; }') + 'That is the rule.');
    const code = p.locator('code.language-css');
    await until(() => code.locator('.token.selector').count(), 1);
    expect(await texts(code.locator('.token.unit'))).toEqual(['em', 'px']);
    expect(await texts(code.locator('.token.number'))).toEqual(['1.5', '0', '10']);
    expect(await texts(code.locator('.token.hexcode'))).toEqual(['#ff8800']);
    expect(await code.locator('.token.unit').first().evaluate((e) => getComputedStyle(e).color)).toBe(UNIT);
  });

  it('never lets code run under the Copy button, whatever it reads', async () => {
    const long = '<script src="https://cdn.example.com/libraries/a-long-library-name/3.2.1/dist/library.min.js"></script>';
    const p = await answered(
      fence('html', long + '\n<p>x</p>') +
        fence('python', 'total = sum(price * quantity for price, quantity in basket if quantity > 0 and price is not None)') +
        'That is all.',
    );
    await until(() => p.locator('.code-block-wrap code .token').count().then((n) => n > 0), true);
    // Every box of the code's text that overlaps the button.
    const under = () =>
      p.locator('.code-block-wrap').evaluateAll((wraps) =>
        wraps.flatMap((wrap, i) => {
          const b = wrap.querySelector('.code-copy-btn')!.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(wrap.querySelector('code')!);
          return [...range.getClientRects()]
            .filter((r) => r.width > 0 && r.left < b.right && r.right > b.left && r.top < b.bottom && r.bottom > b.top)
            .map((r) => `block ${i}: ${Math.round(r.left)}..${Math.round(r.right)} under ${Math.round(b.left)}..${Math.round(b.right)}`);
        }),
      );
    expect(await under()).toEqual([]);
    await p.locator('.code-copy-btn').first().click();
    await until(() => texts(p.locator('.code-copy-btn')), ['Copied!', 'Copy']);
    expect(await under()).toEqual([]);
    // The button keeps its place at the block's top right corner.
    const place = await p.locator('.code-block-wrap').first().evaluate((wrap) => {
      const w = wrap.getBoundingClientRect();
      const b = wrap.querySelector('.code-copy-btn')!.getBoundingClientRect();
      return [Math.round(b.top - w.top), Math.round(w.right - b.right)];
    });
    expect(place).toEqual([6, 6]);
    expect(await p.locator('.code-block-wrap code').first().textContent()).toBe(long + '\n<p>x</p>\n');
    await screenshot(p, 'copy-button');
  });

  it('shrinks a wide diagram no further than a legible size and scrolls it sideways', async () => {
    const names = ['Client', 'CDN', 'Load balancer', 'API gateway', 'Auth service', 'Order service', 'Queue', 'Worker', 'Cache', 'Database', 'Replica', 'Backup'];
    const flow = 'flowchart LR\n' + names.slice(1).map((n, i) => `  N${i}[${names[i]}] --> N${i + 1}[${n}]`).join('\n');
    const p = await answered(fence('mermaid', flow) + fence('mermaid', 'graph TD\n  A-->B') + 'Those are the diagrams.');
    await until(() => p.locator('.mermaid-diagram svg').count(), 2, 30_000);
    const boxes = await p.locator('.mermaid-diagram').evaluateAll((els) =>
      els.map((box) => {
        const svg = box.querySelector('svg')!;
        return {
          natural: svg.viewBox.baseVal.width,
          shown: svg.getBoundingClientRect().width,
          inner: box.clientWidth - 24,
          scrolls: box.scrollWidth > box.clientWidth,
        };
      }),
    );
    const [wide, small] = boxes;
    expect(wide.natural).toBeGreaterThan(wide.inner / DIAGRAM_MIN_SCALE);
    expect(wide.shown / wide.natural).toBeCloseTo(DIAGRAM_MIN_SCALE, 2);
    expect(wide.scrolls).toBe(true);
    const box = p.locator('.mermaid-diagram').first();
    await box.evaluate((e) => e.scrollBy(400, 0));
    expect(await box.evaluate((e) => e.scrollLeft)).toBeGreaterThan(0);
    // A diagram narrower than its box keeps its natural size.
    expect(small.natural).toBeLessThan(small.inner);
    expect(small.shown).toBeCloseTo(small.natural, 0);
    expect(small.scrolls).toBe(false);
    await screenshot(p, 'wide-diagram');
  });
});
