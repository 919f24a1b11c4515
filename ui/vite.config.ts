import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The desktop window is WebKitGTK; keep the output within what Safari 15 understands.
export default defineConfig({
  plugins: [react()],
  base: '/',
  // Licence and notice texts, shipped as /licenses/... beside the page.
  publicDir: '../public',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: ['es2021', 'safari15'],
    cssTarget: ['safari15'],
    sourcemap: false,
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
    // The machine is shared with other builds; a loaded runner must not fail a correct test.
    testTimeout: 20_000,
  },
});
