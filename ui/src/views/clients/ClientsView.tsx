import { ViewPlaceholder } from '../ViewPlaceholder';

export function ClientsView(_props: { preselectedClientIds: string[]; onPreselectionApplied: () => void }) {
  return <ViewPlaceholder title="configureClients" hint="overviewClientsHint" />;
}
