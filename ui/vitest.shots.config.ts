import { defineConfig } from 'vitest/config';

// Screenshots of every view for a person to look at: not a test, run by hand with `npm run shots`.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/screenshots/**/*.shots.ts'],
    testTimeout: 900_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
