import { defineConfig } from 'vitest/config';
import { grammarIndex } from './grammars.ts';

// The page always talks to the engine on port 9999. Only an end-to-end test build (mode "e2e")
// may aim it at the port of an engine the test started itself.
export default defineConfig(({ mode }) => {
  const port = mode === 'e2e' ? process.env.PARLAVOX_E2E_ENGINE_PORT : '9999';
  if (!port || !/^\d+$/.test(port)) throw new Error('e2e build needs PARLAVOX_E2E_ENGINE_PORT');
  return {
    plugins: [grammarIndex()],
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    define: { __ENGINE_PORT__: JSON.stringify(port) },
    server: { host: 'localhost', port: 1420, strictPort: true },
    preview: { host: 'localhost', port: 1420, strictPort: true },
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
