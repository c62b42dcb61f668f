// Streams a 6 KB answer with two code blocks and one diagram to the page as 1,500 suggestion
// frames and prints the main-thread time each frame costs in Chromium (handling the message,
// rendering, highlighting, style and layout), and how often the diagram was rendered.
// Usage: npm run bench:stream
import type { CDPSession } from 'playwright-core';
import { it } from 'vitest';
import { buildPage, PAGE_URL, serve } from '../e2e/browser';
import { StandinEngine } from '../e2e/standin';

const FRAMES = 1500;

function answer(): string {
  const prose = (n: number) =>
    Array.from({ length: n }, (_, i) => `Point ${i + 1}: keep the design simple, measure first and explain the trade-off.`).join(' ');
  const python = [
    '```python',
    'from collections import OrderedDict',
    '',
    'class LRUCache:',
    '    """Least-recently-used cache with O(1) get and put."""',
    '',
    '    def __init__(self, capacity: int) -> None:',
    '        self.capacity = capacity',
    '        self.items: OrderedDict[int, int] = OrderedDict()',
    '',
    '    def get(self, key: int) -> int:',
    '        if key not in self.items:',
    '            return -1',
    '        self.items.move_to_end(key)',
    '        return self.items[key]',
    '',
    '    def put(self, key: int, value: int) -> None:',
    '        self.items[key] = value',
    '        self.items.move_to_end(key)',
    '        if len(self.items) > self.capacity:',
    '            self.items.popitem(last=False)',
    '',
    'cache = LRUCache(2)',
    'cache.put(1, 1); cache.put(2, 2); print(cache.get(1))',
    '```',
  ].join('\n');
  const ts = [
    '```typescript',
    'interface Job { id: string; run(): Promise<void>; retries: number }',
    '',
    'export async function drain(queue: Job[], workers = 4): Promise<string[]> {',
    '  const failed: string[] = [];',
    '  const next = async (): Promise<void> => {',
    '    const job = queue.shift();',
    '    if (!job) return;',
    '    for (let attempt = 0; attempt <= job.retries; attempt++) {',
    '      try {',
    '        await job.run();',
    '        return next();',
    '      } catch (err) {',
    '        if (attempt === job.retries) failed.push(job.id);',
    '      }',
    '    }',
    '    return next();',
    '  };',
    '  await Promise.all(Array.from({ length: workers }, next));',
    '  return failed;',
    '}',
    '```',
  ].join('\n');
  const diagram = [
    '```mermaid',
    'graph TD',
    '  Client[Client] -->|HTTPS| LB[Load balancer]',
    '  LB --> API1[API node 1]',
    '  LB --> API2[API node 2]',
    '  API1 --> Cache[(Cache)]',
    '  API2 --> Cache',
    '  API1 --> DB[(Primary DB)]',
    '  API2 --> DB',
    '  DB --> Replica[(Replica)]',
    '```',
  ].join('\n');
  let text = [prose(12), python, prose(10), ts, prose(8), diagram, ''].join('\n');
  while (text.length < 6000) text += ' ' + prose(1);
  return text.slice(0, 6144);
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

async function taskSeconds(cdp: CDPSession): Promise<number> {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m: { name: string }) => m.name === 'TaskDuration')!.value;
}

async function main() {
  const engine = new StandinEngine();
  const served = await serve(await buildPage(await engine.start()));
  try {
    // Time each socket message from its arrival until its render (a microtask) and the style and
    // layout it causes are done; count every diagram picture the renderer puts in the page.
    await served.context.addInitScript(`(() => {
      window.__frameMs = [];
      window.__diagramRenders = 0;
      const Native = window.WebSocket;
      window.WebSocket = class extends Native {
        set onmessage(fn) {
          super.onmessage = (e) => {
            const t0 = performance.now();
            fn(e);
            queueMicrotask(() => queueMicrotask(() => {
              void document.body.offsetHeight;
              window.__frameMs.push(performance.now() - t0);
            }));
          };
        }
      };
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes)
          if (n.nodeName === 'svg' && n.parentElement && n.parentElement.matches('.mermaid-diagram')) window.__diagramRenders++;
      }).observe(document, { childList: true, subtree: true });
    })();`);
    const page = await served.context.newPage();
    const cdp = await served.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.goto(PAGE_URL);
    await page.waitForFunction(() => document.querySelector('.status-bar > span')?.textContent === '● Live');

    const text = answer();
    const before = await taskSeconds(cdp);
    const started = Date.now();
    for (let i = 1; i <= FRAMES; i++) {
      engine.broadcast({ type: 'suggestion', text: text.slice(0, Math.ceil((text.length * i) / FRAMES)) });
      await page.waitForFunction((n) => (window as unknown as { __frameMs: number[] }).__frameMs.length >= n, i, {
        polling: 'raf',
      });
    }
    await page.waitForSelector('.mermaid-diagram svg', { timeout: 30_000 });
    await page.waitForTimeout(500);
    const after = await taskSeconds(cdp);
    const { frameMs, renders } = await page.evaluate(() => ({
      frameMs: (window as unknown as { __frameMs: number[] }).__frameMs,
      renders: (window as unknown as { __diagramRenders: number }).__diagramRenders,
    }));
    const blocks = await page.locator('.code-block-wrap').count();

    console.log(`answer: ${text.length} characters, ${blocks} code blocks, 1 diagram, ${FRAMES} frames`);
    console.log(`per frame (message + render + style/layout): median ${median(frameMs).toFixed(3)} ms, p90 ${pct(frameMs, 0.9).toFixed(3)} ms, p99 ${pct(frameMs, 0.99).toFixed(3)} ms, max ${Math.max(...frameMs).toFixed(3)} ms`);
    console.log(`main-thread task time over the run: ${((after - before) * 1000).toFixed(0)} ms (${(((after - before) * 1000) / FRAMES).toFixed(3)} ms per frame, diagram render and the test's polling included), wall ${Date.now() - started} ms`);
    console.log(`diagram renders: ${renders} (distinct diagram sources: 1)`);
  } finally {
    await served.close();
    await engine.stop();
  }
}

it('streams a long answer', main, 300_000);
