import { defineConfig } from 'vitest/config';
import { grammarIndex } from './grammars.ts';

// The page's Content-Security-Policy in a development build: the shell's own, with the
// development server beside the page's origin.
const DEV_SERVER_POLICY =
  "default-src 'none'; script-src parlavox://localhost http://localhost:1420; " +
  "style-src parlavox://localhost http://localhost:1420 'unsafe-inline'; " +
  'img-src parlavox://localhost http://localhost:1420 data: blob:; ' +
  'connect-src ws://localhost:1420 http://127.0.0.1:9999 ws://127.0.0.1:9999/ws; ' +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page always talks to the engine on port 9999. Only an end-to-end test build (mode "e2e")
// may aim it at the port of an engine the test started itself.
export default defineConfig(({ mode }) => {
  const port = mode === 'e2e' ? process.env.PARLAVOX_E2E_ENGINE_PORT : '9999';
  if (!port || !/^\d+$/.test(port)) throw new Error('e2e build needs PARLAVOX_E2E_ENGINE_PORT');
  return {
    plugins: [grammarIndex()],
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    define: { __ENGINE_PORT__: JSON.stringify(port) },
    // A development build of the shell loads the page from here, so this server sends the page's
    // policy in the shell's place (the shell's framework tests check that the two agree).
    server: {
      host: 'localhost',
      port: 1420,
      strictPort: true,
      headers: { 'Content-Security-Policy': DEV_SERVER_POLICY },
    },
    // The preview serves the browser tests, whose engine listens on a port of the test's own:
    // no policy there (Vite would otherwise send the development server's).
    preview: { host: 'localhost', port: 1420, strictPort: true, headers: {} },
    // The diagram renderer's modules are large and load only when a diagram shows.
    build: { outDir: 'dist', emptyOutDir: true, chunkSizeWarningLimit: 1024 },
    test: {
      environment: 'jsdom',
      include: ['test/**/*.test.{ts,tsx}'],
      // Run through the module runner, so a test can start the highlighter afresh.
      server: { deps: { inline: ['refractor'] } },
    },
  };
});
