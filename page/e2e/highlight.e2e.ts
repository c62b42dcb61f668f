import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, Route } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, until, PAGE_URL, screenshot, serve, type Served } from './browser';
import { StandinEngine } from './standin';

// Code blocks in Chromium: every grammar fetched the first time a block needs it.
const engine = new StandinEngine();
let served: Served;

beforeAll(async () => {
  served = await serve(await buildPage(await engine.start()));
});

afterAll(async () => {
  await served?.close();
  await engine.stop();
});

const MODULE = 'rgb(197, 134, 192)';
const KEYWORD = 'rgb(86, 156, 214)';

// A fresh page (so no grammar is loaded yet) that records the script files it fetches.
async function freshPage(): Promise<{ page: Page; scripts: string[] }> {
  const page = await served.context.newPage();
  const scripts: string[] = [];
  page.on('request', (r) => {
    const m = /\/assets\/(.+)-[\w-]{8}\.js$/.exec(new URL(r.url()).pathname);
    if (m) scripts.push(m[1]);
  });
  await page.goto(PAGE_URL);
  await until(() => page.locator('.status-bar > span').textContent(), '● Live');
  return { page, scripts };
}

const fence = (lang: string, body: string) => '```' + lang + '\n' + body + '\n```\n';

// The colour of each keyword token in the block, as "word colour".
function keywordColours(page: Page, nth: number): Promise<string[]> {
  return page
    .locator('.code-block-wrap code')
    .nth(nth)
    .locator('.token.keyword')
    .evaluateAll((els) => els.map((e) => `${e.textContent} ${getComputedStyle(e).color}`));
}

describe('highlighted code blocks', () => {
  it('fetch no grammar at start, then each grammar alone with what it builds on, once', async () => {
    const { page, scripts } = await freshPage();
    expect(scripts).toEqual(['index']);

    engine.broadcast({ type: 'suggestion', text: fence('jq', '.items[] | select(.price > 10) | .name') });
    await until(async () => (await page.locator('.language-jq .token').count()) > 0, true);
    expect(scripts).toEqual(['index', 'jq']);

    const tsx = fence('tsx', 'export function App() { return <div className="a">{n}</div>; }');
    engine.broadcast({ type: 'suggestion', text: fence('jq', '.a') + tsx + tsx.replace('tsx', 'jsx') });
    await until(async () => (await page.locator('.language-jsx .token').count()) > 0, true);
    await until(async () => (await page.locator('.language-tsx .token').count()) > 0, true);
    // With what JavaScript embeds (markup, regex, the template languages) and what adds to it.
    expect(scripts.slice(2).sort()).toEqual([
      ...['clike', 'css', 'css-extras', 'graphql', 'javadoclike', 'javascript', 'js-extras', 'js-templates', 'jsdoc'],
      ...['jsx', 'markdown', 'markup', 'regex', 'sql', 'tsx', 'typescript', 'yaml'],
    ]);
    await page.close();
  });

  it('holds every grammar once in the build, none in the main script', () => {
    const dir = join(served.outDir, 'assets');
    const counts = new Map<string, number>();
    let main = -1;
    for (const f of readdirSync(dir).filter((f) => f.endsWith('.js'))) {
      const names = [...readFileSync(join(dir, f), 'utf8').matchAll(/\w\.displayName=`([\w-]+)`,\w\.aliases=\[/g)].map((m) => m[1]);
      if (f.startsWith('index-')) main = names.length;
      for (const n of names) counts.set(n, (counts.get(n) ?? 0) + 1);
    }
    expect(main).toBe(0);
    expect(counts.size).toBeGreaterThan(290);
    expect([...counts].filter(([, n]) => n !== 1)).toEqual([]);
    for (const id of ['jq', 'awk', 'tcl', 'mongodb', 'gradle', 'vim', 'js-extras']) expect(counts.get(id)).toBe(1);
  });

  it.each([
    ['javascript', 'javascript'],
    ['typescript', 'typescript'],
    ['js', 'javascript'],
    ['ts', 'typescript'],
    ['tsx', 'tsx'],
  ])('colours module and control-flow keywords of %s, loaded first', async (lang, id) => {
    const { page } = await freshPage();
    engine.broadcast({
      type: 'suggestion',
      text: fence(lang, 'import { a } from "b";\nexport const f = () => {\n  if (a) return 1;\n};'),
    });
    await until(() => page.locator(`code.language-${id} .token.keyword`).count(), 6);
    expect(await keywordColours(page, 0)).toEqual([
      `import ${MODULE}`,
      `from ${MODULE}`,
      `export ${MODULE}`,
      `const ${KEYWORD}`,
      `if ${MODULE}`,
      `return ${MODULE}`,
    ]);
    await page.close();
  });

  it('highlights the grammars and aliases answers name', async () => {
    const { page } = await freshPage();
    const blocks: [string, string, string][] = [
      ['jq', 'jq', '.items[] | select(.ok) | .id'],
      ['awk', 'awk', "awk '{ s += $2 } END { print s }' data.txt"],
      ['tcl', 'tcl', 'proc add {a b} { return [expr {$a + $b}] }'],
      ['mongodb', 'mongodb', 'db.users.find({ age: { $gt: 30 } })'],
      ['gradle', 'gradle', "dependencies { implementation 'org.x:y:1.0' }"],
      ['vim', 'vim', 'set number\nnnoremap <leader>w :w<CR>'],
      ['yml', 'yaml', 'services:\n  api:\n    image: api:1'],
      ['sh', 'bash', 'for f in *.log; do echo "$f"; done'],
      ['py', 'python', 'def f(x):\n    return x + 1'],
      ['dockerfile', 'docker', 'FROM debian:12\nRUN apt-get update'],
      ['kts', 'kotlin', 'fun main() { println("hi") }'],
    ];
    engine.broadcast({ type: 'suggestion', text: blocks.map(([lang, , body]) => fence(lang, body)).join('') });
    for (const [lang, id, body] of blocks) {
      const code = page.locator('.code-block-wrap code').nth(blocks.findIndex((b) => b[0] === lang));
      await until(async () => [lang, await code.getAttribute('class'), (await code.locator('.token').count()) > 0], [lang, 'language-' + id, true]);
      expect(await code.textContent()).toBe(body + '\n');
    }
    await screenshot(page, 'highlighted-grammars');
    await page.close();
  });

  it('shows a block unhighlighted in its box while its grammar loads, and highlights it when it comes', async () => {
    const { page } = await freshPage();
    // The route must be in force before the answer asks for the grammar, or the fetch slips past it.
    let release: (route: Route) => void = () => {};
    const held = new Promise<Route>((resolve) => (release = resolve));
    await page.route('**/assets/haskell-*.js', (route) => release(route));
    const body = 'main :: IO ()\nmain = putStrLn "hi"';
    engine.broadcast({ type: 'suggestion', text: fence('haskell', body) });
    const route = await held;
    const code = page.locator('.code-block-wrap code');
    await until(() => code.textContent(), body + '\n');
    expect(await code.locator('.token').count()).toBe(0);
    const box = await page.locator('.code-block-wrap pre').evaluate((pre) => {
      (window as unknown as { __pre: Element }).__pre = pre;
      const s = getComputedStyle(pre);
      return [s.backgroundColor, s.borderRadius, s.fontSize];
    });
    expect(box).toEqual(['rgb(30, 30, 30)', '6px', '12px']);
    await route.continue();
    await until(async () => (await code.locator('.token').count()) > 0, true);
    const same = await page.locator('.code-block-wrap pre').evaluate((pre) => pre === (window as unknown as { __pre: Element }).__pre);
    expect(same).toBe(true);
    expect(await code.textContent()).toBe(body + '\n');
    await page.close();
  });

  it('leaves a block unhighlighted when its grammar fails to load, and the others go on', async () => {
    const { page } = await freshPage();
    await page.route('**/assets/lua-*.js', (route) => route.abort());
    engine.broadcast({ type: 'suggestion', text: fence('lua', 'local x = 1\nprint(x)') + fence('go', 'func main() {}') });
    await until(async () => (await page.locator('.language-go .token').count()) > 0, true);
    await new Promise((r) => setTimeout(r, 300));
    const lua = page.locator('code.language-lua');
    expect(await lua.textContent()).toBe('local x = 1\nprint(x)\n');
    expect(await lua.locator('.token').count()).toBe(0);
    await page.close();
  });
});
