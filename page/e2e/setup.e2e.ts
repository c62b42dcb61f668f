import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPage, FAKE_SHELL, PAGE_URL, screenshot, serve, until, type Served } from './browser';
import { StandinEngine } from './standin';

// The audio set-up banners and the key dialog in the browser, with a stand-in shell whose
// answers the test changes as a user's machine would.
const engine = new StandinEngine();
let served: Served;
let page: Page;

type Answers = Record<string, { value?: unknown; error?: unknown }>;
const answer = (a: Answers) =>
  page.evaluate((a) => {
    const all = Object.assign((window as unknown as { __shellAnswers: Answers }).__shellAnswers, a);
    sessionStorage.setItem('__shellAnswers', JSON.stringify(all));
  }, a);
const calls = () => page.evaluate(() => (window as unknown as { __shellCalls: [string, unknown][] }).__shellCalls);
const clearCalls = () => page.evaluate(() => ((window as unknown as { __shellCalls: unknown[] }).__shellCalls.length = 0));
const banners = () => page.locator('.setup-banner > span').allTextContents();

beforeAll(async () => {
  served = await serve(await buildPage(await engine.start()));
  await served.context.addInitScript(
    "window.__shellAnswers = { check_blackhole: { value: 'not_installed' }, check_midi_device: { value: 'blackhole_not_loaded' }, install_blackhole: { value: 'terminal_opened' } };",
  );
  await served.context.addInitScript(FAKE_SHELL);
  page = await served.context.newPage();
});

afterAll(async () => {
  await served?.close();
  await engine.stop();
});

describe('audio set-up and key dialog', () => {
  it('guides through the driver install to a configured device', async () => {
    await page.goto(PAGE_URL);
    await until(banners, ['Audio loopback not configured — install BlackHole driver']);
    await screenshot(page, 'banner-install');
    await page.locator('button', { hasText: 'Install BlackHole' }).click();
    await screenshot(page, 'dialog-install-confirm');
    await clearCalls();
    await page.locator('button', { hasText: 'Continue' }).click();
    await until(banners, ['Complete the installation in the Terminal window, then click Check']);
    expect((await calls()).map((c) => c[0])).toEqual(['<minimize>', 'install_blackhole']);

    await answer({ check_blackhole: { value: 'installed' } });
    await page.evaluate(() => (window as unknown as { __shellFocus: (f: boolean) => void }).__shellFocus(true));
    await until(banners, ['BlackHole driver installed — restart your Mac to activate it']);
    await screenshot(page, 'banner-restart');

    await answer({ check_midi_device: { value: 'not_configured' } });
    await page.locator('button', { hasText: "I've restarted, check again" }).click();
    await until(banners, ['BlackHole ready — configure Multi-Output Device']);
    await screenshot(page, 'banner-midi');

    await answer({ check_midi_device: { value: 'configured' } });
    await page.locator('button', { hasText: 'Open Audio MIDI Setup' }).click();
    await until(banners, [], 4000);
  });

  it('shows a failed installer start in full', async () => {
    await answer({
      check_blackhole: { value: 'not_installed' },
      install_blackhole: { error: 'Homebrew not found. Install it from https://brew.sh first.' },
    });
    await page.reload();
    await page.locator('button', { hasText: 'Install BlackHole' }).click();
    await page.locator('button', { hasText: 'Continue' }).click();
    await until(() => page.locator('.blackhole-output').textContent(), 'Homebrew not found. Install it from https://brew.sh first.');
    await screenshot(page, 'dialog-install-result');
    await page.locator('button', { hasText: 'Close' }).click();
    expect(await page.locator('.dialog-overlay').count()).toBe(0);
  });

  it('takes a key from the menu event to the shell', async () => {
    await answer({ check_blackhole: { value: 'installed' }, check_midi_device: { value: 'configured' } });
    await page.reload();
    await until(banners, []);
    await page.evaluate(() => (window as unknown as { __shellEmit: (e: string, p: unknown) => void }).__shellEmit('open-update-key', null));
    const field = page.locator('.key-modal input');
    await until(() => field.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type('pk-wrong');
    await page.keyboard.press('Enter');
    await until(() => page.locator('.dialog-error').textContent(), "Invalid key format. OpenAI keys start with 'sk-'");
    await screenshot(page, 'dialog-key-error');
    expect((await calls()).filter((c) => c[0] === 'save_openai_key')).toEqual([]);

    await answer({ recheck_sidecar: { error: 'sidecar unreachable: Connection refused' } });
    await field.fill('  sk-live-abc  ');
    await page.keyboard.press('Enter');
    await until(() => page.locator('.dialog-error').textContent(), 'sidecar unreachable: Connection refused');
    await answer({ recheck_sidecar: { value: null } });
    await page.locator('button', { hasText: 'Save' }).click();
    await until(() => page.locator('.key-modal').count(), 0);
    const keyCalls = (await calls()).filter((c) => c[0] === 'save_openai_key' || c[0] === 'recheck_sidecar');
    expect(keyCalls).toEqual([
      ['save_openai_key', { key: 'sk-live-abc' }],
      ['recheck_sidecar', {}],
      ['save_openai_key', { key: 'sk-live-abc' }],
      ['recheck_sidecar', {}],
    ]);
    expect(await page.evaluate(() => JSON.stringify(localStorage))).not.toContain('sk-live');
  });
});
