import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { builtInRelayHost, defaultPurchaseUrl, legacyRelayHosts } from '../../src/endpoints/deployment';

// The page and the back end must migrate the same hosts and default to the same addresses.
const buildConfig = readFileSync(join(__dirname, '../../../cmake/BuildConfig.cmake'), 'utf8');

function cacheDefault(name: string): string {
  const match = new RegExp(`set\\(${name} "([^"]*)"`).exec(buildConfig);
  if (!match) throw new Error(`${name} is not in the build configuration`);
  return match[1];
}

describe('deployment values', () => {
  it('match the back end build configuration', () => {
    expect(builtInRelayHost).toBe(cacheDefault('VARNEL_RELAY_HOST'));
    expect(legacyRelayHosts).toEqual([cacheDefault('VARNEL_LEGACY_RELAY_HOST_A'), cacheDefault('VARNEL_LEGACY_RELAY_HOST_B')]);
    expect(defaultPurchaseUrl).toBe(cacheDefault('VARNEL_PURCHASE_URL'));
  });
});
