// The home folder the program names as "~" in its messages: read once, so that the page shows the
// paths it is given the same way. Until it is known (or in a plain browser), paths are shown whole.
import { create } from 'zustand';
import { getHomeFolder } from '../api/shell';

const homeFolderStore = create<{ home: string | null }>()(() => ({ home: null }));

export const useHomeFolder = (): string | null => homeFolderStore((state) => state.home);

/** Asks the program once; a failure leaves the paths shown whole. */
export async function readHomeFolder(): Promise<void> {
  try {
    homeFolderStore.setState({ home: await getHomeFolder() });
  } catch {
    homeFolderStore.setState({ home: null });
  }
}
