import { defineConfig } from 'vitest/config';
import SkipSummary from './e2e/support/skipSummary';

// Browser tests: Debian's Chromium driven by playwright-core, against servers the tests start.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.test.ts'],
    globalSetup: ['e2e/support/globalSetup.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    reporters: ['default', new SkipSummary()],
  },
});
