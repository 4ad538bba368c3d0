// placeholder until the routine lands
