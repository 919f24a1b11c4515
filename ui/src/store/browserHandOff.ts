// The address the browser could not be given: the page shows it with a copy button instead of the
// opener's failure, whichever view asked.
import { create } from 'zustand';
import { openInBrowser } from '../api/shell';

interface BrowserHandOffState {
  /** The address that did not open; null while nothing failed. */
  failedAddress: string | null;
  show: (address: string) => void;
  dismiss: () => void;
}

export const browserHandOffStore = create<BrowserHandOffState>()((set) => ({
  failedAddress: null,
  show: (address) => set({ failedAddress: address }),
  dismiss: () => set({ failedAddress: null }),
}));

/** Opens the address in the system browser; when that fails, the page offers the address to copy. */
export async function handOffToBrowser(address: string): Promise<boolean> {
  const outcome = await openInBrowser(address);
  if (!outcome.ok) browserHandOffStore.getState().show(address);
  return outcome.ok;
}

// Query members that carry a credential: the address is copied whole but shown without them.
const secretMembers = new Set(['token', 'access_token', 'refresh_token']);

/** The address as the page shows it: a credential in its query is hidden. */
export function addressForDisplay(address: string): string {
  let parsed: URL;
  try {
    parsed = new URL(address);
  } catch {
    return address;
  }
  let hidden = false;
  for (const name of [...parsed.searchParams.keys()]) {
    if (secretMembers.has(name.toLowerCase())) {
      parsed.searchParams.set(name, '•••');
      hidden = true;
    }
  }
  return hidden ? parsed.toString().replace(/%E2%80%A2/gi, '•') : address;
}
