import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page, WebSocketRoute } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, PAGE_URL, screenshot, serve, type Served } from './browser';

// The production build, with the engine's address answered inside the browser so that nothing
// on this machine is reached; every request the page makes is recorded.
let served: Served;
let page: Page;
let socket: WebSocketRoute | null = null;
const requested: string[] = [];

beforeAll(async () => {
  served = await serve(await buildPage(9999));
  page = await served.context.newPage();
  page.on('request', (r) => requested.push(r.url()));
  await page.routeWebSocket('ws://127.0.0.1:9999/ws', (ws) => {
    socket = ws;
    ws.send(JSON.stringify({ type: 'status', text: '● Live' }));
  });
  await page.route('http://127.0.0.1:9999/**', (route) => route.fulfill({ status: 204 }));
});

afterAll(async () => {
  await served?.close();
});

describe('the production build', () => {
  it('has the entry the shell embeds', () => {
    const html = readFileSync(join(served.outDir, 'index.html'), 'utf8');
    const head = html.slice(0, html.indexOf('</head>'));
    const script = head.indexOf('<script type="module" crossorigin src="/assets/index-');
    const sheet = head.indexOf('<link rel="stylesheet" crossorigin href="/assets/index-');
    expect(script).toBeGreaterThan(0);
    expect(sheet).toBeGreaterThan(script);
    expect(html).toContain('<html lang="en">');
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    expect(html).not.toMatch(/<script(?![^>]*src=)/);
  });

  it('reaches nothing but its own files and the engine on 127.0.0.1:9999', async () => {
    await page.goto(PAGE_URL);
    await expect.poll(() => page.locator('.status-bar > span').textContent()).toBe('● Live');
    // The window shows through only while nothing can give the page a background.
    const ground = await page.evaluate(() => {
      const rule = [...document.styleSheets[0].cssRules].find((r) => (r as CSSStyleRule).selectorText === 'html, body');
      const style = (rule as CSSStyleRule).style;
      return {
        priority: style.getPropertyPriority('background-color'),
        html: getComputedStyle(document.documentElement).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
        select: getComputedStyle(document.body).userSelect,
      };
    });
    expect(ground).toEqual({ priority: 'important', html: 'rgba(0, 0, 0, 0)', body: 'rgba(0, 0, 0, 0)', select: 'none' });
    const answer = [
      'Deploy it like this:\n',
      '```yaml\nservices:\n  api:\n    image: api:1\n```\n',
      '```bash\nkubectl apply -f api.yaml\n```\n',
      '```mermaid\nsequenceDiagram\n  Client->>API: GET /items\n  API-->>Client: 200\n```\n',
      '```mermaid\nclassDiagram\n  class Store {\n    +get(id)\n  }\n```\n',
    ].join('');
    socket!.send(JSON.stringify({ type: 'suggestion', text: answer }));
    await expect.poll(() => page.locator('.mermaid-diagram svg').count(), { timeout: 20_000 }).toBe(2);
    await expect.poll(() => page.locator('.language-yaml .token').count()).toBeGreaterThan(0);
    await expect.poll(() => page.locator('.language-bash .token').count()).toBeGreaterThan(0);
    await screenshot(page, 'offline-diagrams');

    const foreign = requested.filter(
      (u) => !u.startsWith(PAGE_URL) && !u.startsWith('http://127.0.0.1:9999/') && !u.startsWith('ws://127.0.0.1:9999/'),
    );
    expect(foreign).toEqual([]);
    expect(requested).toContain('http://127.0.0.1:9999/reset');
  });
});
