import { defineConfig } from 'vitest/config';

// The page is embedded into the launcher and served from its own scheme, so everything it
// needs must be in dist: no CDN, no inline scripts (the content security policy allows only
// scripts of the page's own origin). JSX is compiled for Preact by Vite's own transformer.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
