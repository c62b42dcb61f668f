import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OverlayApp } from '../src/components/OverlayApp';
import { advance, click, fakeBridge, fakeEngine, FakeSocket, fire, mount, settle } from './harness';

let app: ReturnType<typeof mount>;

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  fakeEngine();
});

afterEach(() => {
  app?.unmount();
  delete window.__PARLAVOX__;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const banners = () => app.$$('.setup-banner').map((b) => b.querySelector('span')!.textContent);
const B1 = 'Audio loopback not configured — install BlackHole driver';
const B2 = 'Complete the installation in the Terminal window, then click Check';
const B3 = 'BlackHole driver installed — restart your Mac to activate it';
const B4 = 'BlackHole ready — configure Multi-Output Device';

// Answers that tests change while the page runs.
function audioShell(state: { driver: unknown; device: unknown; install?: unknown; minimize?: unknown }) {
  const answer = (v: unknown) => (v instanceof Error || (typeof v === 'object' && v !== null && 'reject' in v) ? Promise.reject((v as { reject?: unknown }).reject ?? v) : v);
  return fakeBridge({
    check_blackhole: () => answer(state.driver),
    check_midi_device: () => answer(state.device),
    install_blackhole: () => answer(state.install),
    '<minimize>': () => answer(state.minimize),
    open_audio_midi_setup: () => Promise.reject('cannot open'),
  });
}

describe('audio-driver banners', () => {
  it.each([
    ['driver missing', 'not_installed', 'not_configured', [B1]],
    ['driver check failed', { reject: 'brew broke' }, 'configured', [B1]],
    ['driver not loaded yet', 'installed', 'blackhole_not_loaded', [B3]],
    ['no Multi-Output Device', 'installed', 'not_configured', [B4]],
    ['all set', 'installed', 'configured', []],
    ['device check failed', 'installed', { reject: 'x' }, []],
    ['device answer unknown', 'installed', 'maybe', []],
  ])('%s', async (_n, driver, device, want) => {
    audioShell({ driver, device });
    app = mount(<OverlayApp />);
    await settle();
    expect(banners()).toEqual(want);
  });

  it('shows no banner before the driver check answers and colours banners 3 and 4', async () => {
    let answerDriver!: (v: string) => void;
    const state = { driver: new Promise((r) => (answerDriver = r)) as unknown, device: 'blackhole_not_loaded' };
    const shell = audioShell(state);
    app = mount(<OverlayApp />);
    await settle();
    expect(shell.commands()).toEqual(['check_blackhole', 'check_midi_device']);
    expect(banners()).toEqual([]);
    answerDriver('installed');
    await settle();
    expect(banners()).toEqual([B3]);
    const amber = app.$('.setup-banner')!;
    expect(amber.style.background).toBe('rgb(45, 27, 14)');
    expect(amber.querySelector('span')!.style.color).toBe('rgb(253, 186, 116)');
    expect(amber.querySelector('button')!.textContent).toBe("I've restarted, check again");

    state.device = 'not_configured';
    click(amber.querySelector('button'));
    await settle();
    expect(banners()).toEqual([B4]);
    const cyan = app.$('.setup-banner')!;
    expect(cyan.style.background).toBe('rgb(16, 37, 48)');
    const [open, check] = [...cyan.querySelectorAll('button')] as HTMLButtonElement[];
    expect(open.style.color).toBe('rgb(103, 232, 249)');
    expect(check.getAttribute('style')).toBeNull();

    // The utility fails to open; the device is checked again 2 s after the click all the same.
    shell.calls.length = 0;
    click(open);
    await settle();
    expect(shell.commands()).toEqual(['open_audio_midi_setup']);
    state.device = 'configured';
    await advance(1999);
    expect(shell.commands()).toEqual(['open_audio_midi_setup']);
    await advance(1);
    expect(shell.commands()).toEqual(['open_audio_midi_setup', 'check_midi_device']);
    expect(banners()).toEqual([]);
  });

  it('checks both again on each focus gain, and nothing on a loss', async () => {
    const state = { driver: 'not_installed', device: 'not_configured' };
    const shell = audioShell(state);
    app = mount(<OverlayApp />);
    await settle();
    shell.calls.length = 0;
    shell.focus(false);
    await settle();
    expect(shell.commands()).toEqual([]);
    state.driver = 'installed';
    shell.focus(true);
    await settle();
    expect(shell.commands()).toEqual(['check_blackhole', 'check_midi_device']);
    expect(banners()).toEqual([B4]);
  });

  it('installs through the Terminal: confirm, minimise, wait, check', async () => {
    const state = { driver: 'not_installed' as unknown, device: 'blackhole_not_loaded', install: 'terminal_opened' };
    const shell = audioShell(state);
    app = mount(<OverlayApp />);
    await settle();
    click(app.button('Install BlackHole'));
    const modal = app.$('.dialog-modal')!;
    expect(modal.querySelector('h2')!.textContent).toBe('Install BlackHole Driver');
    expect(modal.querySelector('.blackhole-output')!.textContent).toBe(
      'A Terminal window will open to install the BlackHole audio driver.\n\n' +
        '1. The app will minimise so you can see the Terminal.\n' +
        '2. Enter your macOS password when prompted (sudo).\n' +
        '3. Wait for the installation to finish.\n' +
        '4. Close the Terminal, then return here and click Check.\n\n' +
        'A system restart is required after installation.',
    );
    expect(modal.querySelector('strong')!.textContent).toBe('A system restart is required after installation.');
    click(app.button('Cancel'));
    expect(app.$('.dialog-overlay')).toBeNull();

    click(app.button('Install BlackHole'));
    shell.calls.length = 0;
    click(app.button('Continue'));
    expect(app.$('.dialog-overlay')).toBeNull();
    expect(app.button('Install BlackHole')!.disabled).toBe(true);
    await settle();
    expect(shell.commands()).toEqual(['<minimize>', 'install_blackhole']);
    expect(banners()).toEqual([B2]);

    // Back from the Terminal: the driver is there but not loaded.
    state.driver = 'installed';
    shell.focus(true);
    await settle();
    expect(banners()).toEqual([B3]);

    // Finding the driver ended the wait: should it vanish, the page offers the install again.
    state.driver = 'not_installed';
    shell.focus(true);
    await settle();
    expect(banners()).toEqual([B1]);
  });

  it('the second banner\'s Check brings the first back while the driver is still missing', async () => {
    const state = { driver: 'not_installed', device: 'not_configured', install: 'terminal_opened' };
    const shell = audioShell(state);
    app = mount(<OverlayApp />);
    await settle();
    click(app.button('Install BlackHole'));
    click(app.button('Continue'));
    await settle();
    expect(banners()).toEqual([B2]);
    shell.calls.length = 0;
    click(app.button('Check'));
    await settle();
    expect(shell.commands()).toEqual(['check_blackhole', 'check_midi_device']);
    expect(banners()).toEqual([B1]);
  });

  it('an already installed driver removes the first banner at once', async () => {
    audioShell({ driver: 'not_installed', device: 'not_configured', install: 'already_installed' });
    app = mount(<OverlayApp />);
    await settle();
    click(app.button('Install BlackHole'));
    click(app.button('Continue'));
    await settle();
    expect(banners()).toEqual([B4]);
  });

  it.each([
    ['the installer fails', { install: { reject: 'Homebrew not found. Install it from brew.sh first.' } }, ['<minimize>', 'install_blackhole'], 'Homebrew not found. Install it from brew.sh first.'],
    ['the minimise fails', { minimize: { reject: new Error('window gone') } }, ['<minimize>'], 'window gone'],
    ['the failure has no text', { install: { reject: '' } }, ['<minimize>', 'install_blackhole'], 'No output.'],
  ])('%s: the result dialog shows it and re-checks on request', async (_n, extra, commands, shown) => {
    const shell = audioShell({ driver: 'not_installed', device: 'configured', ...extra });
    app = mount(<OverlayApp />);
    await settle();
    click(app.button('Install BlackHole'));
    shell.calls.length = 0;
    click(app.button('Continue'));
    await settle();
    expect(shell.commands()).toEqual(commands);
    expect(app.$('.dialog-modal h2')!.textContent).toBe('BlackHole Installation');
    expect(app.$('.blackhole-output')!.textContent).toBe(shown);
    expect(app.button('Install BlackHole')!.disabled).toBe(false);
    shell.calls.length = 0;
    click(app.button('Check installation'));
    await settle();
    expect(app.$('.dialog-overlay')).toBeNull();
    expect(shell.commands()).toEqual(['check_blackhole', 'check_midi_device']);
  });
});

describe('OpenAI key dialog', () => {
  const field = () => app.$('.key-modal input') as HTMLInputElement;
  const type = (text: string) => {
    field().value = text;
    fire(field(), new Event('input', { bubbles: true }));
  };
  const submit = () => fire(app.$('.dialog-form')!, new Event('submit', { bubbles: true, cancelable: true }));
  const saveBtn = () => app.$('.dialog-form button[type=submit]') as HTMLButtonElement;
  const cancelBtn = () => app.button('Cancel')!;

  function open(answers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    const shell = fakeBridge({ check_blackhole: () => 'installed', check_midi_device: () => 'configured', ...answers });
    app = mount(<OverlayApp />);
    shell.emit('open-update-key', null);
    return shell;
  }
  const keyCalls = (shell: ReturnType<typeof fakeBridge>) =>
    shell.calls.filter((c) => c[0] === 'save_openai_key' || c[0] === 'recheck_sidecar');

  it('opens on the shell event with a focused, masked, required field', () => {
    open();
    expect(app.$('.key-modal h2')!.textContent).toBe('Update OpenAI Key');
    expect(app.$('.dialog-subtitle')!.textContent).toBe('Enter a new OpenAI API key. The previous key will be replaced.');
    expect(field().type).toBe('password');
    expect(field().required).toBe(true);
    expect(field().getAttribute('autocomplete')).toBe('off');
    expect(field().placeholder).toBe('sk-...');
    expect(document.activeElement).toBe(field());
    expect(saveBtn().disabled).toBe(true);
    type('   ');
    expect(saveBtn().disabled).toBe(true);
    click(cancelBtn());
    expect(app.$('.key-modal')).toBeNull();
  });

  it('refuses a key of the wrong form without sending it; typing clears the error', async () => {
    const shell = open();
    type('pk-123');
    submit();
    await settle();
    expect(app.$('.dialog-error')!.textContent).toBe("Invalid key format. OpenAI keys start with 'sk-'");
    expect(keyCalls(shell)).toEqual([]);
    type('pk-1234');
    expect(app.$('.dialog-error')).toBeNull();
  });

  it('saves the trimmed key, then has the engine reload it, then closes', async () => {
    let finishSave!: () => void;
    const shell = open({ save_openai_key: () => new Promise<void>((r) => (finishSave = r)) });
    type('  sk-test-123  ');
    submit();
    await settle();
    expect(saveBtn().textContent).toBe('Saving…');
    expect(saveBtn().disabled).toBe(true);
    expect(cancelBtn().disabled).toBe(true);
    expect(keyCalls(shell)).toEqual([['save_openai_key', { key: 'sk-test-123' }]]);
    finishSave();
    await settle();
    expect(keyCalls(shell)).toEqual([
      ['save_openai_key', { key: 'sk-test-123' }],
      ['recheck_sidecar', {}],
    ]);
    expect(app.$('.key-modal')).toBeNull();
    expect(localStorage.length).toBe(0);
  });

  it.each([
    ['the save fails', { save_openai_key: () => Promise.reject('write settings: permission denied') }, 'write settings: permission denied', ['save_openai_key']],
    [
      'the reload fails',
      { recheck_sidecar: () => Promise.reject(new Error('sidecar unreachable: Connection refused')) },
      'sidecar unreachable: Connection refused',
      ['save_openai_key', 'recheck_sidecar'],
    ],
  ])('%s: the dialog stays open with the text', async (_n, answers, text, sent) => {
    const shell = open(answers);
    type('sk-abc');
    submit();
    await settle();
    expect(app.$('.dialog-error')!.textContent).toBe(text);
    expect(keyCalls(shell).map((c) => c[0])).toEqual(sent);
    expect(field().value).toBe('sk-abc');
    expect(saveBtn().textContent).toBe('Save');
    expect(saveBtn().disabled).toBe(false);
  });

  it('a second opening empties the field and the error line', async () => {
    const shell = open();
    type('bad');
    submit();
    await settle();
    expect(app.$('.dialog-error')).not.toBeNull();
    field().blur();
    shell.emit('open-update-key', null);
    expect(field().value).toBe('');
    expect(app.$('.dialog-error')).toBeNull();
    expect(document.activeElement).toBe(field());
  });

  it('unsubscribes from the shell when the view goes', () => {
    const shell = open();
    expect(shell.listenerCount('open-update-key')).toBe(1);
    app.unmount();
    expect(shell.listenerCount('open-update-key')).toBe(0);
    expect(shell.listenerCount('click-through-changed')).toBe(0);
  });
});
