// The update offer both windows show: the core's answer to a check at mount, or a later
// "update-available" event (whichever comes last wins), and the install action.

import { useEffect, useState } from "react";
import { api, errorMessage } from "../api/client";
import { useEvent } from "../api/events";
import type { UpdateInfo } from "../api/types";
import { ignore } from "../components/report";

export function useUpdateOffer() {
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    api.app.updateCheck().then((info) => {
      if (info) setUpdate(info);
    }, ignore("an offer only; Settings checks again on request"));
  }, []);
  useEvent("update-available", (info) => setUpdate(info));

  /** Installs (the program restarts when it succeeds); resolves with the failure's message, else null. */
  const install = async (): Promise<string | null> => {
    setInstalling(true);
    try {
      await api.app.updateInstall();
      return null;
    } catch (e) {
      return errorMessage(e);
    } finally {
      setInstalling(false);
    }
  };
  return { update, installing, install };
}
