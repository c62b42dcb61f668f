// Drives the bridge the way the overlay page does and reports every outcome through the shell's
// own open_url command, which the test's stand-in opener writes down.
const bridge = window.__PARLAVOX__;
const report = (line) => bridge.invoke('open_url', { url: line });
const settle = async (promise) => {
  try {
    return 'ok:' + JSON.stringify(await promise);
  } catch (e) {
    return 'err:' + (typeof e === 'string' ? e : String(e));
  }
};

bridge.listen('click-through-changed', (on) => report('event:click-through-changed:' + JSON.stringify(on)));
bridge.window.onFocusChanged((focused) => report('focus:' + focused));
document.addEventListener('mousedown', async () => {
  await report('clicked');
  await report('step:minimize:' + (await settle(bridge.window.minimize())));
});

(async () => {
  const steps = [
    ['unknown', () => bridge.invoke('Quit', {})],
    ['outside', () => bridge.invoke('window|close', {})],
    ['shell-open', () => bridge.invoke('shell|open', { path: 'https://example.test/' })],
    ['bad-args', () => bridge.invoke('set_window_height', { height: 62.5 })],
    ['name', () => bridge.invoke('app|name', {})],
    ['zero-height', async () => {
      const resized = new Promise((done) => {
        addEventListener('resize', done, { once: true });
        setTimeout(done, 5000);
      });
      await bridge.invoke('set_window_height', { height: 0 });
      await resized;
      return innerWidth + 'x' + innerHeight;
    }],
    ['height', () => bridge.invoke('set_window_height', { height: 62 })],
  ];
  for (const [name, run] of steps) await report('step:' + name + ':' + (await settle(run())));
  await report('ready');
})();
