import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { OverlayApp } from '../src/components/OverlayApp';
import { act } from 'preact/test-utils';
import { advance, click, fakeBridge, fakeEngine, FakeSocket, fire, key, mount, settle } from './harness';

let app: ReturnType<typeof mount>;

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  localStorage.clear();
});

afterEach(() => {
  app?.unmount();
  delete window.__PARLAVOX__;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const status = () => app.$('.status-bar > span')!;
const lines = () => app.$$('.transcript-line').map((l) => l.textContent);

describe('engine connection', () => {
  it('goes live, clears the view and resets the engine on every open, and reconnects every 2 s', async () => {
    const engine = fakeEngine();
    app = mount(<OverlayApp />);
    expect(status().textContent).toBe('Connecting…');
    expect(status().className).toBe('dot-warn');
    expect(FakeSocket.last().url).toBe('ws://127.0.0.1:9999/ws');

    const ws = FakeSocket.last();
    ws.accept();
    expect(status().textContent).toBe('● Live');
    expect(status().className).toBe('dot-live');
    expect(engine.paths()).toEqual(['POST /reset']);

    ws.send({ type: 'transcript', speaker: 'interviewer', text: 'Tell me about yourself.' });
    ws.send({ type: 'transcript', speaker: 'user', text: 'Sure.' });
    ws.send({ type: 'suggestion', text: 'I am an engineer.' });
    ws.send({ type: 'ocr', text: 'screen words' });
    ws.send('garbage');
    expect(lines()).toEqual(['🎙  Tell me about yourself.', '🗣  Sure.']);
    expect(app.$('.suggestion-prose')!.textContent).toBe('I am an engineer.');
    expect(app.$('details.ocr-panel')).not.toBeNull();

    ws.send({ type: 'status', text: 'custom' });
    expect(status().textContent).toBe('custom');
    expect(status().className).toBe('dot-warn');

    // The engine goes away: the page waits 2 s, then tries again, for as long as it takes.
    ws.drop();
    expect(status().textContent).toBe('⚠ Reconnecting…');
    await advance(1999);
    expect(FakeSocket.all.length).toBe(1);
    await advance(1);
    expect(FakeSocket.all.length).toBe(2);
    FakeSocket.last().fail();
    expect(status().textContent).toBe('⚠ Reconnecting…');
    await advance(2000);
    expect(FakeSocket.all.length).toBe(3);

    FakeSocket.last().accept();
    expect(status().textContent).toBe('● Live');
    expect(lines()).toEqual([]);
    expect(app.$('.placeholder')!.textContent).toBe('Waiting for context…');
    expect(app.$('details.ocr-panel')).toBeNull();
    expect(engine.paths()).toEqual(['POST /reset', 'POST /reset']);
  });

  it('stays on Connecting… until the first failed attempt closes', async () => {
    fakeEngine();
    app = mount(<OverlayApp />);
    await advance(5000);
    expect(status().textContent).toBe('Connecting…');
    FakeSocket.last().drop();
    expect(status().textContent).toBe('⚠ Reconnecting…');
  });

  it('shows every frame of a burst before the next render', () => {
    fakeEngine();
    app = mount(<OverlayApp />);
    const ws = FakeSocket.last();
    ws.accept();
    act(() => {
      for (let i = 1; i <= 130; i++) {
        ws.onmessage!({ data: JSON.stringify({ type: 'transcript', speaker: 'interviewer', text: 'q' + i }) });
      }
    });
    expect(lines().length).toBe(120);
    expect(lines()[0]).toBe('🎙  q11');
    expect(lines()[119]).toBe('🎙  q130');
  });
});

describe('screen capture', () => {
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200 });
  it.each([
    ['409', () => new Response('capture busy\n', { status: 409 }), '⚠ Capture busy. Please wait a moment and try again.', ''],
    ['422', () => new Response('no text detected on screen\n', { status: 422 }), '⚠ Capture completed, but no readable text was detected.', ''],
    ['500 with body', () => new Response('capture failed: screenshot\n', { status: 500 }), '⚠ capture failed: screenshot\n', ''],
    ['500 empty', () => new Response('', { status: 500 }), '⚠ capture request failed (500)', ''],
    ['unreachable', () => 'unreachable' as const, '⚠ Failed to fetch', ''],
    ['200 without suggestion', () => json({ ocr: 'def f(): pass', suggestion: '' }), '⚠ Capture completed, but no suggestion was generated.', ''],
    ['200 with suggestion', () => json({ ocr: 'x'.repeat(400), suggestion: 'Answer' }), '● Live', 'Answer'],
    ['200 not JSON', () => new Response('oops', { status: 200 }), '⚠ Capture completed, but no suggestion was generated.', ''],
    ['200 with fields of other types', () => json({ ocr: 5, suggestion: ['a'] }), '⚠ Capture completed, but no suggestion was generated.', ''],
  ])('%s', async (_name, answer, statusLine, suggestion) => {
    fakeEngine({ '/capture': answer });
    app = mount(<OverlayApp />);
    FakeSocket.last().accept();
    click(app.button('Capture'));
    expect(status().textContent).toBe('📸 Capturing screen…');
    expect(app.button('Capturing…')!.disabled).toBe(true);
    await settle();
    expect(status().textContent).toBe(statusLine);
    expect(app.$('.suggestion-prose')!.textContent).toBe(suggestion || 'Waiting for context…');
    if (statusLine === '● Live') expect(app.$('.ocr-text')!.textContent).toBe('x'.repeat(300));
  });

  it('times out at 45 s, ignores the late answer and admits the next capture 1.5 s later', async () => {
    let release!: (r: Response) => void;
    const engine = fakeEngine({ '/capture': () => new Promise<Response>((r) => (release = r)) });
    app = mount(<OverlayApp />);
    FakeSocket.last().accept();
    key({ key: 'C', metaKey: true, shiftKey: true });
    key({ key: 'C', ctrlKey: true, shiftKey: true }); // ignored while one runs
    await advance(44999);
    expect(status().textContent).toBe('📸 Capturing screen…');
    await advance(1);
    expect(status().textContent).toBe('⚠ Capture request timed out. Sidecar may be stuck; restart the app.');
    release(new Response(JSON.stringify({ ocr: 'late', suggestion: 'late' })));
    await settle();
    expect(status().textContent).toBe('⚠ Capture request timed out. Sidecar may be stuck; restart the app.');
    await advance(1499);
    expect(app.button('Capturing…')).toBeDefined();
    await advance(1);
    expect(app.button('Capture')!.disabled).toBe(false);
    expect(engine.paths().filter((p) => p === 'POST /capture').length).toBe(1);
  });
});

describe('status bar controls', () => {
  it('sends picked languages percent-encoded, again when picked again, and keeps the choice', async () => {
    const engine = fakeEngine({ '/language': () => 'unreachable' });
    app = mount(<OverlayApp />);
    const [answerPicker, codePicker] = app.$$('.dropdown');
    expect(answerPicker.title).toBe('Response language');
    expect(codePicker.title).toBe('Preferred coding language');
    const pick = (dd: HTMLElement, option: string) => {
      click(dd.querySelector('.dropdown-btn'));
      const items = [...dd.querySelectorAll('.dropdown-item')];
      click(items.find((i) => i.textContent === option));
    };
    pick(codePicker, 'C#');
    pick(codePicker, 'C++');
    pick(codePicker, 'C++');
    pick(answerPicker, 'Vietnamese');
    await settle();
    expect(engine.paths()).toEqual([
      'POST /language?lang=C%23',
      'POST /language?lang=C%2B%2B',
      'POST /language?lang=C%2B%2B',
      'POST /response-language?lang=Vietnamese',
    ]);
    expect(codePicker.querySelector('.dropdown-btn')!.textContent).toBe('C++ ▾');
  });

  it('lists options in order, marks the current one and closes on an outside click', () => {
    fakeEngine();
    app = mount(<OverlayApp />);
    const picker = app.$$('.dropdown')[0];
    click(picker.querySelector('.dropdown-btn'));
    expect(picker.querySelector('.dropdown-arrow')!.textContent).toBe('▴');
    const items = [...picker.querySelectorAll('.dropdown-item')];
    expect(items.map((i) => i.textContent)).toEqual([
      'English', 'Indonesian', 'Hindi', 'Spanish', 'Arabic', 'Portuguese', 'Russian', 'German', 'French', 'Vietnamese',
    ]);
    expect(picker.querySelector('.selected')!.textContent).toBe('English');
    click(app.$('.suggestion-panel'));
    expect(picker.querySelector('.dropdown-list')).toBeNull();
    expect(picker.querySelector('.dropdown-btn')!.textContent).toBe('English ▾');
  });

  it('New Session empties the panels, resets the engine and leaves the status', async () => {
    const engine = fakeEngine();
    app = mount(<OverlayApp />);
    const ws = FakeSocket.last();
    ws.accept();
    ws.send({ type: 'transcript', speaker: 'interviewer', text: 'Q' });
    ws.send({ type: 'suggestion', text: 'A' });
    ws.send({ type: 'ocr', text: 'S' });
    ws.send({ type: 'status', text: '● Still live' });
    click(app.button('New Session'));
    await settle();
    expect(lines()).toEqual([]);
    expect(app.$('.placeholder')).not.toBeNull();
    expect(app.$('.ocr-panel')).toBeNull();
    expect(status().textContent).toBe('● Still live');
    expect(engine.paths()).toEqual(['POST /reset', 'POST /reset']);
  });

  it('opacity: readout, keys and slider', () => {
    fakeEngine();
    app = mount(<OverlayApp />);
    const readout = () => app.$('.opacity-label')!.textContent;
    const slider = app.$('.opacity-slider') as HTMLInputElement;
    expect(readout()).toBe('88%');
    expect((app.$('.shell') as HTMLElement).style.opacity).toBe('0.88');
    const e = key({ key: '[', metaKey: true });
    expect(e.defaultPrevented).toBe(true);
    expect(readout()).toBe('80%');
    key({ key: ']', ctrlKey: true });
    key({ key: ']', ctrlKey: true });
    key({ key: ']', ctrlKey: true });
    expect(readout()).toBe('100%');
    key({ key: '[' }); // without a modifier: nothing
    expect(readout()).toBe('100%');
    slider.value = '25';
    fire(slider, new Event('input', { bubbles: true }));
    expect(readout()).toBe('25%');
    key({ key: '[', metaKey: true });
    expect(readout()).toBe('20%');
    key({ key: '[', metaKey: true });
    expect(readout()).toBe('20%');
    expect(slider.value).toBe('20');
  });

  it('collapses with the button and ⌘E, asking the shell for the height, whatever it answers', async () => {
    fakeEngine();
    const shell = fakeBridge({ set_window_height: () => Promise.reject('refused') });
    app = mount(<OverlayApp />);
    const collapse = () => app.$('.collapse-btn')!;
    expect(collapse().title).toBe('Collapse window (⌘E)');
    key({ key: 'e', metaKey: true });
    expect(app.$('.shell')!.className).toBe('shell collapsed');
    expect(collapse().textContent).toBe('▲');
    expect(collapse().title).toBe('Expand window (⌘E)');
    key({ key: 'E', metaKey: true, shiftKey: true });
    key({ key: 'E', metaKey: true });
    click(collapse());
    expect(app.$('.shell')!.className).toBe('shell');
    await settle();
    expect(shell.calls.filter((c) => c[0] === 'set_window_height').map((c) => c[1])).toEqual([
      { height: 62 },
      { height: 864 },
    ]);
  });

  it('click-through asks the shell and follows only its event', async () => {
    fakeEngine();
    const shell = fakeBridge();
    app = mount(<OverlayApp />);
    const btn = () => app.button(/^Click-through/)!;
    click(btn());
    await settle();
    expect(shell.calls).toContainEqual(['toggle_click_through', { enabled: true }]);
    expect(btn().textContent).toBe('Click-through: Off');
    shell.emit('click-through-changed', true);
    expect(btn().textContent).toBe('Click-through: On');
    expect(btn().className).toBe('btn-icon active');
    click(btn());
    await settle();
    expect(shell.calls).toContainEqual(['toggle_click_through', { enabled: false }]);
    shell.emit('click-through-changed', false);
    expect(btn().textContent).toBe('Click-through: Off');
  });

  it('works without a shell: failed commands change nothing', async () => {
    fakeEngine();
    app = mount(<OverlayApp />);
    click(app.button('Click-through: Off'));
    await settle();
    expect(app.button('Click-through: Off')).toBeDefined();
    click(app.$('.collapse-btn'));
    await settle();
    expect(app.$('.shell')!.className).toBe('shell collapsed');
  });
});

describe('résumé', () => {
  const pickFile = (name: string, text: string) => {
    const input = app.$('input[type=file]') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [new File([text], name)], configurable: true });
    fire(input, new Event('change', { bubbles: true }));
  };
  const resumeBtn = () => app.$('.resume-btn') as HTMLButtonElement;

  it('uploads, shows the states and remembers the name', async () => {
    const engine = fakeEngine();
    app = mount(<OverlayApp />);
    expect(resumeBtn().textContent).toBe('Resume');
    expect(resumeBtn().title).toBe('Load resume/CV for AI context (.txt or .md)');
    expect((app.$('input[type=file]') as HTMLInputElement).accept).toBe('.txt,.md');
    pickFile('candidate-cv.txt', 'Ten years of C++.');
    expect(resumeBtn().textContent).toBe('Loading…');
    expect(resumeBtn().disabled).toBe(true);
    await settle();
    expect(engine.sent.at(-1)).toEqual({
      method: 'POST',
      url: 'http://127.0.0.1:9999/ingest?source=resume',
      body: 'Ten years of C++.',
    });
    expect(resumeBtn().className).toBe('btn-icon resume-btn resume-ok');
    expect(resumeBtn().textContent).toBe('cand….txt ✓');
    expect(resumeBtn().title).toBe('Resume: candidate-cv.txt — click to replace (.txt or .md)');
    expect(localStorage.getItem('resumeName')).toBe('candidate-cv.txt');
    await advance(3000);
    expect(resumeBtn().className).toBe('btn-icon resume-btn resume-loaded');
  });

  it.each([
    ['an empty file', '  \n', () => new Response(null, { status: 204 })],
    ['a refused upload', 'text', () => new Response('ingest failed: no key\n', { status: 500 })],
    ['an unreachable engine', 'text', () => 'unreachable' as const],
  ])('%s shows Error for 3 s and keeps the earlier name', async (_n, text, answer) => {
    localStorage.setItem('resumeName', 'cv.md');
    const engine = fakeEngine({
      '/rag/status': () => new Response('{"resume":3,"total":3}'),
      '/ingest': answer,
    });
    app = mount(<OverlayApp />);
    await settle();
    expect(resumeBtn().textContent).toBe('cv.md ✓');
    pickFile('new.txt', text);
    await settle();
    expect(resumeBtn().textContent).toBe('Error');
    expect(resumeBtn().className).toBe('btn-icon resume-btn resume-err');
    await advance(3000);
    expect(resumeBtn().textContent).toBe('cv.md ✓');
    expect(localStorage.getItem('resumeName')).toBe('cv.md');
    if (text.trim() === '') expect(engine.paths()).not.toContain('POST /ingest?source=resume');
  });

  it.each([
    ['rows stored', () => new Response('{"resume":2,"total":5}'), 'cv.md ✓', 'cv.md'],
    ['no rows', () => new Response('{"resume":0,"total":4}'), 'Resume', null],
    ['unreachable', () => 'unreachable' as const, 'cv.md ✓', 'cv.md'],
    ['not JSON', () => new Response('<html>'), 'cv.md ✓', 'cv.md'],
  ])('a stored name with the engine reporting %s', async (_n, answer, label, stored) => {
    localStorage.setItem('resumeName', 'cv.md');
    fakeEngine({ '/rag/status': answer });
    app = mount(<OverlayApp />);
    await settle();
    expect(resumeBtn().textContent).toBe(label);
    expect(localStorage.getItem('resumeName')).toBe(stored);
  });

  it('asks nothing at start without a stored name', async () => {
    const engine = fakeEngine();
    app = mount(<OverlayApp />);
    await settle();
    expect(engine.paths()).toEqual([]);
  });
});

describe('panels', () => {
  it('keeps the screen panel closed when created and its open state across texts', () => {
    fakeEngine();
    app = mount(<OverlayApp />);
    const ws = FakeSocket.last();
    ws.accept();
    expect(app.$('.ocr-panel')).toBeNull();
    ws.send({ type: 'ocr', text: 'first' });
    const panel = app.$('details.ocr-panel') as HTMLDetailsElement;
    expect(panel.open).toBe(false);
    expect(panel.querySelector('summary')!.textContent).toBe('🖥 Screen Context');
    panel.open = true;
    ws.send({ type: 'ocr', text: 'second' });
    expect((app.$('details.ocr-panel') as HTMLDetailsElement).open).toBe(true);
    expect(app.$('.ocr-text')!.textContent).toBe('second');
    click(app.button('New Session'));
    ws.send({ type: 'ocr', text: 'third' });
    expect((app.$('details.ocr-panel') as HTMLDetailsElement).open).toBe(false);
  });

  it('scrolls the end of the transcript into view on every change', () => {
    fakeEngine();
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    app = mount(<OverlayApp />);
    const ws = FakeSocket.last();
    ws.accept();
    scroll.mockClear();
    ws.send({ type: 'transcript', speaker: 'interviewer', text: 'Q' });
    expect(scroll).toHaveBeenCalledWith({ behavior: 'smooth' });
  });
});
