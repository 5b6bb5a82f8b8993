// SPDX-License-Identifier: Apache-2.0
#include "model/app_rows.h"

namespace kiv_sim {

// Rows go in one at a time and the first failed insert ends the call, so undoing the rows already
// written is left to the caller. `seq` runs on across applications: with 20 opcodes in the first,
// the second starts at 21.
bool insert_applications(store &db, const std::vector<application> &apps) {
    int64_t seq = 0;
    for (const application &app : apps) {
        query a = db.sql("INSERT INTO apps(id, name, sap, on_sup, on_lc, opcodes) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        a.bind(1, app.id).bind(2, app.name).bind(3, app.sap).bind(4, app.on_sup ? 1 : 0);
        a.bind(5, app.on_lc ? 1 : 0).bind(6, static_cast<int64_t>(app.opcodes.size()));
        if (!a.run()) {
            return false;
        }
        for (const app_opcode &opc : app.opcodes) {
            query o = db.sql(
                "INSERT INTO opcodes(seq, app, opcode, cls, name) VALUES(?1, ?2, ?3, ?4, ?5)");
            o.bind(1, ++seq).bind(2, app.id).bind(3, opc.opcode).bind(4, opc.cls).bind(5, opc.name);
            if (!o.run()) {
                return false;
            }
        }
    }
    return true;
}

std::string application_name(store &db, uint32_t id) {
    query q = db.sql("SELECT name FROM apps WHERE id = ?1");
    q.bind(1, id);
    return q.row() ? q.text(0) : "";
}

uint32_t application_of_sap(store &db, uint32_t sap) {
    // One bound value is matched against both columns, so an application is found only where its
    // id and SAP are equal; 0 can mean no match because ids count from 1.
    query q = db.sql("SELECT id FROM apps WHERE id = ?1 AND sap = ?1");
    q.bind(1, sap);
    return q.row() ? static_cast<uint32_t>(q.integer(0)) : 0;
}

} // namespace kiv_sim
